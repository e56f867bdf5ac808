// Search filters in their string form (RFC 2254) turned into the server's filter tree
// (utilcore.h's Filter; release a tree with filter_free).
//
// The parsers change the text they are given while they work and put it back before they
// return. They read the text once, front to back, without recursion: time grows with the
// length of the text, and the stack does not grow with the nesting. Failures give null:
// an unbalanced parenthesis, a simple filter without "=", an attribute type without a
// syntax (except presence and substrings), lists nested deeper than kMaxFilterDepth, no
// memory. Parsing is traced at level 0xc8070000; values of password attributes are never
// traced.
#pragma once

#include <cstddef>

#include "utilcore.h"

// The deepest nesting of "&", "|" and "!" a filter may have; deeper is malformed.
inline constexpr std::size_t kMaxFilterDepth = 1000;

// A filter in parentheses, or a bare simple filter ("cn=a").
Filter* str2filter(char* text);
// The components after "&", "|" or "!": a node of the tag holding them, or null.
Filter* str2list(char* text, unsigned long tag);
// "type=value", "type>=value", "type<=value", "type~=value", "type=*" or a substrings
// value "type=a*b*c": the node, or null.
Filter* str2simple(char* text);
// Splits a substrings value at its "*" into the node's initial, middle and final pieces,
// each normalised by the syntax: 0, or 90 without memory.
int str2subvals(char* value, Filter* node, int syntax);
// text begins with "(": the position of its matching ")", or null. A character after a
// backslash is not counted.
char* find_matching_paren(char* text);
