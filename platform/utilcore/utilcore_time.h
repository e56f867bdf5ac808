/* Time stamps of attribute values: generalized time (RFC 4517, "YYYYMMDDhh[mm[ss]][.f]"
 * followed by "Z" or an offset "+hhmm" / "-hhmm") and UTC time ("YYMMDDhhmm[ss]" followed by
 * "Z" or an offset). A stamp with an offset is given in GMT. Thread-safe.
 */
#ifndef LDA_UTILCORE_TIME_H
#define LDA_UTILCORE_TIME_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Timestamp {
  int year;
  int month;    /* 1-12 */
  int day;      /* 1-31 */
  int hour;     /* 0-23 */
  int minute;   /* 0-59 */
  int second;   /* 0-60 */
  int fraction; /* nanoseconds, 0-999999999 */
} Timestamp;

/* flags for str2timestamp */
#define STR2TS_GENERALIZED 0
#define STR2TS_UTC 1

/* Reads text as a time stamp of the form flags names: a new record (free it with free), or
 * null with *error 21 for a value that is not such a time stamp, 90 without memory. */
Timestamp* str2timestamp(const char* text, int flags, int* error);

#ifdef __cplusplus
}
#endif

#endif
