/*
 * taskutil: the message texts of the backup and restore tasks.
 *
 * A text is taken by number from set 1 of the message catalogue "taskutil.cat" (found
 * through LANG and NLSPATH, opened afresh for each call) and, when the catalogue or the
 * message is missing, from the built-in English table of messages 1 to 41.
 *
 * Neither function is thread-safe: each returns a pointer into a buffer of its own that
 * the next call of the same function overwrites.
 */
#ifndef TASKUTIL_H
#define TASKUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

#define TASKUTIL_EXPORT __attribute__((visibility("default")))

/*
 * The text of message `number` with "%1" to "%9" replaced by the arguments that follow:
 * C strings, at most nine, ended by a null pointer unless there are nine. "%0" and a
 * placeholder without an argument become "(NULL)"; a "%" not followed by a digit stays.
 * A number that has no text gives "[Invalid msgid: <number>]". The text is never cut
 * short, however long the arguments are. Never returns a null pointer.
 *
 *   TaskutilMessage(37, "DBXConnect", Int2Str(rc), (char*)0)
 */
TASKUTIL_EXPORT const char* TaskutilMessage(int number, ...);

/* n in decimal, with its minus sign when negative. */
TASKUTIL_EXPORT const char* Int2Str(int n);

#ifdef __cplusplus
}
#endif

#endif /* TASKUTIL_H */
