/*
 * Turns the text of a time value into a malloc'd Timestamp by moving one cursor from left to
 * right: date and hour, optional minute and second, fraction, then zone. Fields are range-checked
 * as they are read, and a non-zero offset is then folded in through timegm and gmtime_r. The
 * record is allocated last, so a refused value has nothing to free.
 */
#include "utilcore_time.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Reads count digits at *at: the number, or -1.
int digits(const char** at, int count) {
  // The cursor moves only when all count digits are there; a terminating NUL is no digit, so a
  // short text stops the loop at its end.
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>((*at)[i]))) return -1;
    value = value * 10 + ((*at)[i] - '0');
  }
  *at += count;
  return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be 1-12, as it indexes the table.
int days_in(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

extern "C" Timestamp* str2timestamp(const char* text, int flags, int* error) {
  int unused = 0;
  // Error 21 stands from here until success, so a refusal below need only return null.
  if (error == nullptr) error = &unused;
  *error = 21;
  if (text == nullptr) return nullptr;
  const char* at = text;
  Timestamp t{};
  if (flags == STR2TS_UTC) {
    int yy = digits(&at, 2);
    if (yy < 0) return nullptr;
    // Two-digit years pivot at 50: 49 gives 2049, 50 gives 1950.
    t.year = yy < 50 ? 2000 + yy : 1900 + yy;
  } else {
    t.year = digits(&at, 4);
    if (t.year < 0) return nullptr;
  }
  t.month = digits(&at, 2);
  t.day = digits(&at, 2);
  t.hour = digits(&at, 2);
  // A failed read left -1, which these ranges refuse; the month is tested before days_in uses it.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month) ||
      t.hour < 0 || t.hour > 23)
    return nullptr;
  bool has_minute = std::isdigit(static_cast<unsigned char>(*at)) != 0;
  if (flags == STR2TS_UTC && !has_minute) return nullptr;
  if (has_minute) {
    t.minute = digits(&at, 2);
    if (t.minute < 0 || t.minute > 59) return nullptr;
    if (std::isdigit(static_cast<unsigned char>(*at))) {
      t.second = digits(&at, 2);
      if (t.second < 0 || t.second > 60) return nullptr;
    }
  }
  if (flags != STR2TS_UTC && (*at == '.' || *at == ',')) {
    ++at;
    if (!std::isdigit(static_cast<unsigned char>(*at))) return nullptr;
    // Fractions of the last unit given; only a seconds fraction is kept, to the nanosecond.
    long scale = 100000000;
    // ".25" adds 200000000 and 50000000; after nine digits scale is 0, so further digits add
    // nothing.
    while (std::isdigit(static_cast<unsigned char>(*at))) {
      t.fraction += static_cast<int>((*at - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (!has_minute) t.fraction = 0;
  }
  int offset_minutes = 0;
  if (*at == 'Z') {
    ++at;
  } else if (*at == '+' || *at == '-') {
    int sign = *at == '-' ? -1 : 1;
    ++at;
    int hh = digits(&at, 2);
    int mm = std::isdigit(static_cast<unsigned char>(*at)) ? digits(&at, 2) : 0;
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return nullptr;
    offset_minutes = sign * (hh * 60 + mm);
  } else {
    return nullptr;
  }
  if (*at != '\0') return nullptr;
  if (offset_minutes != 0) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    // The minute may leave 0-59, and timegm carries it: 00:15 at +0130 gives minute -75, which is
    // 22:45 the day before.
    tm.tm_min = t.minute - offset_minutes;
    tm.tm_sec = t.second;
    time_t seconds = timegm(&tm);
    std::tm gmt{};
    if (gmtime_r(&seconds, &gmt) == nullptr) return nullptr;
    t.year = gmt.tm_year + 1900;
    t.month = gmt.tm_mon + 1;
    t.day = gmt.tm_mday;
    t.hour = gmt.tm_hour;
    t.minute = gmt.tm_min;
    t.second = gmt.tm_sec;
  }
  auto* out = static_cast<Timestamp*>(std::malloc(sizeof(Timestamp)));
  if (out == nullptr) {
    *error = 90;
    return nullptr;
  }
  *out = t;
  *error = 0;
  return out;
}
