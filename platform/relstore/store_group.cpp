/*
 * Walks the entry's linked attributes and their null-terminated value arrays, stopping at the
 * first object class that matches a listed group class.
 */
#include "store_group.h"

#include <strings.h>

extern "C" int group_type_object_check(const Entry* e) {
  static const char* const kGroupClasses[] = {"groupOfNames", "groupOfUniqueNames",
                                              "zorvex-dynamicGroup"};
  if (e == nullptr) return 0;
  for (const Attribute* a = e->e_attrs; a != nullptr; a = a->a_next) {
    // An objectclass attribute without values is passed over and the walk goes on.
    if (strcasecmp(a->a_type, "objectclass") != 0 || a->a_vals == nullptr) continue;
    for (berval** v = a->a_vals; *v != nullptr; ++v)
      for (const char* group : kGroupClasses)
        if (strcasecmp((*v)->bv_val, group) == 0) return 1;
  }
  return 0;
}
