/* msgcore: the server's catalogue messages, printed by number.
 *
 * PrintMessage(set, kind, number, arguments...) looks the text up in the server catalogue
 * "slapd.cat" (under the installation's "nls/msg/enus1252/"; set s of a call is catalogue set
 * s + 1, since catalogue sets start at 1), formats it as a printf format with the arguments,
 * and writes it: kinds 1 (progress) and 4 to standard output, 2 (warning) and 8 (error) to
 * standard error, each text on a line of its own. The catalogue text fixes the arguments'
 * types, so a call site passes exactly what its message's text converts. A number missing
 * from the catalogue prints "message <set>-<number>" and its arguments are not read.
 *
 * Every message is also copied to the error file when one is open and to the system log
 * when that is on, and handed to the test sink (set, kind, number, the arguments as texts,
 * the formatted text) when one is installed.
 *
 * Safe from any thread.
 */
#ifndef LDA_MSGCORE_H
#define LDA_MSGCORE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_KIND_PROGRESS 1
#define MSG_KIND_WARNING 2
#define MSG_KIND_NOTICE 4
#define MSG_KIND_ERROR 8

/* Opens the catalogue (PrintMessage opens it on first use otherwise); 0, or -1 when it cannot
 * be opened (messages then print by number). */
int InitPrintMessage(void);

/* Number of characters written to the console stream, or -1. */
int PrintMessage(int set, int kind, int number, ...);
int PrintMessageVa(int set, int kind, int number, va_list arguments);

/* The error-file writer: appends "YYYY-MM-DD HH:MM:SS kind text" lines to path (mode 0600
 * when new); null closes it. 0 or -1. */
int msgcore_open_error_file(const char* path);
/* The system-log writer: on (non-zero) or off, under the given identity. */
void msgcore_use_syslog(int on, const char* identity);

/* The server's error file name (the name only: the server opens it, the tools keep it for
 * the settings they print). write_g_errorFile keeps a copy: 0, or -1 without memory.
 * read_g_errorFile's text stays valid until the next write; "" when none was set. */
int write_g_errorFile(const char* name);
const char* read_g_errorFile(void);

/* The server's system-log setting, a bit mask the configuration ORs into. */
int read_ldap_syslog(void);
void write_ldap_syslog(int level);

typedef struct msgcore_record {
  int set;
  int kind;
  int number;
  int argument_count;
  const char* const* arguments; /* each argument formatted as its conversion would */
  const char* text;             /* the formatted message */
} msgcore_record;
typedef void (*msgcore_sink)(const msgcore_record* record);
/* Null removes the sink. While a sink is installed nothing goes to the console. */
void msgcore_set_sink(msgcore_sink sink);

#ifdef __cplusplus
}
#endif

#endif
