#include "store_group.h"

#include <strings.h>

extern "C" int group_type_object_check(const Entry* e) {
  static const char* const kGroupClasses[] = {"groupOfNames", "groupOfUniqueNames",
                                              "zorvex-dynamicGroup"};
  const Attribute* classes = e != nullptr ? attr_find(e, "objectclass") : nullptr;
  if (classes == nullptr || classes->a_vals == nullptr) return 0;
  for (berval** v = classes->a_vals; *v != nullptr; ++v)
    for (const char* group : kGroupClasses)
      if (strcasecmp((*v)->bv_val, group) == 0) return 1;
  return 0;
}
