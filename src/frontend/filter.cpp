#include "filter.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldtr.h"

namespace {

constexpr char kHidden[] = "*****";

// The filter text as it may be traced: the values of password attributes replaced.
std::string text_for_trace(const char* text) {
  std::unique_ptr<char, decltype(&std::free)> masked(filter_text_masked(text, kHidden), &std::free);
  return masked != nullptr ? masked.get() : "";
}

char* copy_text(const char* text, std::size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

Filter* new_node(unsigned long tag) {
  Filter* node = static_cast<Filter*>(std::calloc(1, sizeof(Filter)));
  if (node != nullptr) node->f_choice = tag;
  return node;
}

// One piece of a substrings value, normalised; null without memory.
char* normalized_piece(const char* piece, std::size_t length, int syntax) {
  char* copy = copy_text(piece, length);
  if (copy == nullptr) return nullptr;
  if (value_normalize(copy, syntax) == 34 && (syntax & SYNTAX_DN) != 0) {
    // A piece of a DN is seldom a DN itself: compare it in upper case instead.
    std::memcpy(copy, piece, length);
    copy[length] = '\0';
    utfToUpper(copy);
  }
  return copy;
}

}  // namespace

char* find_matching_paren(char* text) {
  int depth = 0;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
      continue;
    }
    if (*p == '(') ++depth;
    if (*p == ')' && --depth == 0) return p;
  }
  return nullptr;
}

namespace {

// The list filters a parse has opened and not yet closed, innermost last. Each node is
// linked into its parent as soon as it is made, so freeing the root frees all of it.
class FilterParser {
 public:
  // Parses a whole filter that begins with "(" at p; text after its closing parenthesis
  // is not looked at.
  Filter* parse_filter(char* p) {
    root_ = nullptr;
    return run(p) ? root_ : fail();
  }

  // Parses the components of list up to the end of the text; list stays owned by the
  // caller. False when a component is malformed.
  bool parse_components(char* p, Filter* list) {
    open_.push_back({list, &list->f_un.f_list});
    root_ = nullptr;
    if (run(p)) return true;
    open_.clear();
    return false;  // the caller frees list with what was linked into it
  }

 private:
  struct Open {
    Filter* node;
    Filter** tail;
  };

  Filter* fail() {
    filter_free(root_);
    root_ = nullptr;
    open_.clear();
    return nullptr;
  }

  void link(Filter* node) {
    if (open_.empty()) {
      root_ = node;
    } else {
      *open_.back().tail = node;
      open_.back().tail = &node->f_next;
    }
  }

  // One pass over the text: each "(" opens a list or reads a simple filter, each ")"
  // closes the innermost list. The bottom list of parse_components ends with the text.
  bool run(char* p) {
    const std::size_t bottom = open_.size();
    for (;;) {
      if (!open_.empty()) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') return bottom == 1 && open_.size() == 1;
        if (*p == ')' && open_.size() > bottom) {
          open_.pop_back();
          ++p;
          if (open_.empty()) return true;
          continue;
        }
      } else if (root_ != nullptr) {
        return true;
      }
      if (*p != '(') return false;
      p = component(p);
      if (p == nullptr) return false;
      if (open_.empty()) return true;
    }
  }

  // The component that begins with "(" at p: a list is opened, a simple filter is read
  // whole. The position after what was read, or null.
  char* component(char* p) {
    unsigned long tag = 0;
    switch (p[1]) {
      case '!':
        LDTR_DEBUG(LDTR_LEVEL_FILTER, "put_filter: NOT\n");
        tag = LDAP_FILTER_NOT_TAG;
        break;
      case '&':
        LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2filter: AND\n");
        tag = LDAP_FILTER_AND_TAG;
        break;
      case '|':
        LDTR_DEBUG(LDTR_LEVEL_FILTER, "put_filter: OR\n");
        tag = LDAP_FILTER_OR_TAG;
        break;
      default:
        return simple(p);
    }
    if (open_.size() >= kMaxFilterDepth) {
      LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2filter: nested deeper than %zu\n", kMaxFilterDepth);
      return nullptr;
    }
    Filter* node = new_node(tag);
    if (node == nullptr) return nullptr;
    link(node);
    open_.push_back({node, &node->f_un.f_list});
    return p + 2;
  }

  char* simple(char* p) {
    LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2filter: simple\n");
    char* end = find_matching_paren(p);
    if (end == nullptr) return nullptr;
    *end = '\0';
    Filter* node = str2simple(p + 1);
    *end = ')';
    if (node == nullptr) return nullptr;
    link(node);
    return end + 1;
  }

  std::vector<Open> open_;
  Filter* root_ = nullptr;
};

}  // namespace

Filter* str2filter(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2filter \"%s\"\n", text_for_trace(text).c_str());
  if (*text != '(') {
    LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2filter: default\n");
    return str2simple(text);
  }
  return FilterParser().parse_filter(text);
}

Filter* str2list(char* text, unsigned long tag) {
  LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2list \"%s\"\n", text_for_trace(text).c_str());
  Filter* node = new_node(tag);
  if (node == nullptr) return nullptr;
  if (!FilterParser().parse_components(text, node)) {
    filter_free(node);
    return nullptr;
  }
  return node;
}

Filter* str2simple(char* text) {
  LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2simple \"%s\"\n", text_for_trace(text).c_str());
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr) return nullptr;
  const char* type_end = equals;
  unsigned long tag = 0;
  if (equals > text) {
    switch (equals[-1]) {
      case '<':
        tag = LDAP_FILTER_LE_TAG;
        break;
      case '>':
        tag = LDAP_FILTER_GE_TAG;
        break;
      case '~':
        tag = LDAP_FILTER_APPROX_TAG;
        break;
      default:
        break;
    }
    if (tag != 0) --type_end;
  }
  const char* value = equals + 1;
  if (tag == 0) {
    if (std::strchr(value, '*') == nullptr)
      tag = LDAP_FILTER_EQUALITY_TAG;
    else
      tag = std::strcmp(value, "*") == 0 ? LDAP_FILTER_PRESENT_TAG : LDAP_FILTER_SUBSTRINGS_TAG;
  }

  Filter* node = new_node(tag);
  char* type = copy_text(text, static_cast<std::size_t>(type_end - text));
  if (node == nullptr || type == nullptr) {
    std::free(node);
    std::free(type);
    return nullptr;  // 90: no memory
  }
  attr_normalize(type);
  if (tag == LDAP_FILTER_PRESENT_TAG) {
    node->f_un.f_type = type;
    return node;
  }
  const int syntax = attr_syntax_for_filter(type);
  if (tag == LDAP_FILTER_SUBSTRINGS_TAG) {
    node->f_un.f_sub.sub_type = type;
    char* work = copy_text(value, std::strlen(value));
    const int rc = work == nullptr ? 90 : str2subvals(work, node, syntax);
    std::free(work);
    if (rc != 0) {
      filter_free(node);
      return nullptr;
    }
    return node;
  }
  node->f_un.f_ava.ava_type = type;
  if (syntax == 0) {  // 16: no such attribute type
    filter_free(node);
    return nullptr;
  }
  char* normalized = copy_text(value, std::strlen(value));
  if (normalized == nullptr) {
    filter_free(node);
    return nullptr;
  }
  node->f_un.f_ava.ava_value.bv_val = normalized;
  node->f_un.f_ava.ava_value.bv_len = std::strlen(normalized);
  value_normalize_berval(&node->f_un.f_ava.ava_value, syntax);
  return node;
}

int str2subvals(char* value, Filter* node, int syntax) {
  LDTR_DEBUG(LDTR_LEVEL_FILTER, "str2subvals \"%s\"\n",
             attr_is_password(node->f_un.f_sub.sub_type) ? kHidden : value);
  FilterSubstrings& sub = node->f_un.f_sub;
  const char* piece = value;
  bool first = true;
  for (;;) {
    const char* star = std::strchr(piece, '*');
    const std::size_t length =
        star != nullptr ? static_cast<std::size_t>(star - piece) : std::strlen(piece);
    if (length > 0) {
      char* normalized = normalized_piece(piece, length, syntax);
      if (normalized == nullptr) return 90;
      if (first && star != nullptr) {
        sub.sub_initial = normalized;
      } else if (star != nullptr) {
        if (charray_add(&sub.sub_any, normalized) != 0) {
          std::free(normalized);
          return 90;
        }
      } else {
        sub.sub_final = normalized;
      }
    }
    if (star == nullptr) break;
    piece = star + 1;
    first = false;
  }
  return 0;
}
