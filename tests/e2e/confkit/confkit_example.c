/* confkit_example: a plain C client of confkit.
 *
 *   confkit_example [-q] CONFIG_FILE [PORT]
 *
 * Binds anonymously to CONFIG_FILE, walks the subtree of "cn=Configuration", sets
 * zorvex-slapdPort to PORT (default 3890) and checks the file on disk: only the port line
 * changed (nothing, when the file held that port already, as after an earlier run),
 * every comment is kept, no password is stored in the clear and the file's mode
 * is unchanged; then a fresh handle must see the new port. Prints each step; exits 0
 * when every check holds, 1 otherwise. With -q it prints one line: what it did and whether
 * every check held (failed checks and errors still show).
 */
#include <confkit.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* main takes one path through the code: it browses with a first handle, takes a snapshot of the
   file with read_lines, modifies the port, takes a second snapshot and compares the two by index.
   The order matters, since the first snapshot and mode must be read before cfg_modify_s runs. A
   failed library call goes through report and ends the run, while a failed check only adds to
   failures, so later checks still run. That counter decides the exit status. */
static int failures = 0;
static int quiet = 0;

/* A step's line: printed unless -q. */
static void say(const char* format, ...) {
  if (quiet) return;
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
}

/* Callers cannot learn the outcome from it, so code after a check must still guard its own
   pointers and indexes. */
static void check(int ok, const char* what) {
  if (!ok || !quiet) printf("  %s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

/* It only prints, so each caller must return or exit itself. A NULL dump becomes an empty string
   because %s needs a valid pointer. */
static void report(_CFG* h, const char* call) {
  const char* dump = cfg_dump_exception(h);
  fprintf(stderr, "%s failed: %d (%s)\n%s", call, cfg_get_errno(h),
          cfg_err2string(cfg_get_exterror(h)), dump != NULL ? dump : "");
}

/* The file as logical lines: continuation lines (beginning with a space) are joined to
 * the line before them, carriage returns dropped. */
typedef struct {
  /* Holds count strings, each allocated on its own, and is NULL while count is 0; free_lines
     releases both levels. */
  char** line;
  size_t count;
} Lines;

/* Gives an empty Lines for a file that cannot be opened as well as for an empty one. The caller
   owns the result. */
static Lines read_lines(const char* path) {
  Lines out = {NULL, 0};
  FILE* f = fopen(path, "rb");
  if (f == NULL) return out;
  char* text = NULL;
  size_t size = 0;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    /* The extra byte is room for the terminator written after the loop: 4096 bytes and then 904
       give blocks of 4097 and 5001. */
    text = realloc(text, size + n + 1);
    memcpy(text + size, buf, n);
    size += n;
  }
  fclose(f);
  if (text == NULL) return out;
  text[size] = '\0';
  /* A final newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three. */
  for (char* p = text; *p != '\0';) {
    char* end = strchr(p, '\n');
    size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    char* line = malloc(len + 1);
    size_t k = 0;
    for (size_t i = 0; i < len; ++i)
      if (p[i] != '\r') line[k++] = p[i];
    line[k] = '\0';
    /* A line beginning with a space after a comment, after a blank line or at the top of the file
       has nothing to continue, so it stays a line of its own. */
    if (line[0] == ' ' && out.count > 0 && out.line[out.count - 1][0] != '#' &&
        out.line[out.count - 1][0] != '\0') {
      char* prev = out.line[out.count - 1];
      /* The dropped space pays for the terminator: "cn: ab" (6) and " cd" (3) need 9 bytes for
         "cn: abcd". */
      prev = realloc(prev, strlen(prev) + strlen(line));
      strcat(prev, line + 1);
      out.line[out.count - 1] = prev;
      free(line);
    } else {
      out.line = realloc(out.line, (out.count + 1) * sizeof(char*));
      out.line[out.count++] = line;
    }
    p = end != NULL ? end + 1 : p + len;
  }
  free(text);
  return out;
}

static void free_lines(Lines* l) {
  for (size_t i = 0; i < l->count; ++i) free(l->line[i]);
  free(l->line);
}

/* Looks at the end of the name before the first colon, with case counting. The length tests keep
   the pointer inside the line and ask for at least one character before the suffix: "adminPW: x"
   matches, "PW: x" does not. */
static int is_password_line(const char* line) {
  const char* colon = strchr(line, ':');
  if (line[0] == '#' || colon == NULL) return 0;
  size_t n = (size_t)(colon - line);
  return (n > 2 && strncmp(colon - 2, "PW", 2) == 0) ||
         (n > 8 && strncmp(colon - 8, "Password", 8) == 0);
}

/* Same suffix rule as is_password_line, for a bare name; change both together, or the values
   hidden in the output and those checked on disk will differ. */
static int is_secret(const char* attribute) {
  size_t n = strlen(attribute);
  return (n > 2 && strcmp(attribute + n - 2, "PW") == 0) ||
         (n > 8 && strcmp(attribute + n - 8, "Password") == 0);
}

/* Returns a bound handle or ends the program, so callers need no NULL test; they release it with
   cfg_unbind. */
static _CFG* open_config(const char* path) {
  _CFG* h = cfg_init(NULL, 0);
  if (h == NULL) {
    fprintf(stderr, "cfg_init failed\n");
    exit(1);
  }
  if (cfg_set_option(h, CFG_OPT_CONFIG_FILE, path) != 0 ||
      cfg_bind_s(h, NULL, NULL, LDAP_AUTH_SIMPLE) != 0) {
    report(h, "cfg_bind_s");
    exit(1);
  }
  return h;
}

int main(int argc, char** argv) {
  /* Shifting the arguments puts CONFIG_FILE in argv[1] with or without -q, which must therefore
     come first. */
  if (argc > 1 && strcmp(argv[1], "-q") == 0) {
    quiet = 1;
    --argc;
    ++argv;
  }
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(argc < 2 ? stderr : stdout, "usage: %s [-q] CONFIG_FILE [PORT]\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  const char* path = argv[1];
  const char* port = argc > 2 ? argv[2] : "3890";

  say("binding anonymously to %s\n", path);
  _CFG* h = open_config(path);

  say("searching the subtree of cn=Configuration\n");
  _CFGMessage* result = NULL;
  if (cfg_search_s(h, "cn=Configuration", CFG_SCOPE_SUBTREE, "objectclass=*", NULL, 0,
                   &result) != 0) {
    report(h, "cfg_search_s");
    return 1;
  }
  int entries = cfg_count_entries(h, result);
  say("  %d entries\n", entries);
  for (_CFGMessage* e = cfg_first_entry(h, result); e != NULL; e = cfg_next_entry(h, e)) {
    char* dn = cfg_get_dn(h, e);
    say("  %s (%d attributes)\n", dn, cfg_count_attributes(h, e));
    CFGAttributeCursor* cursor = NULL;
    for (char* a = cfg_first_attribute(h, e, &cursor); a != NULL;
         a = cfg_next_attribute(h, e, cursor)) {
      char** values = cfg_get_values(h, e, a);
      /* Only a password's length is printed. In the other branch, comparing 17 characters takes in
         the terminator of the 16-character port name, so only that exact name matches. */
      if (is_secret(a))
        say("      %s: (a password, %zu characters decoded)\n", a,
               values != NULL ? strlen(values[0]) : (size_t)0);
      else if (strncmp(a, "zorvex-slapdPort", 17) == 0 || strcmp(a, "zorvex-slapdSuffix") == 0)
        for (int i = 0; i < cfg_count_values(values); ++i) say("      %s: %s\n", a, values[i]);
      cfg_value_free(values);
      cfg_memfree(a);
    }
    cfg_ber_free(cursor);
    cfg_memfree(dn);
  }
  cfg_msgfree(result);
  check(entries >= 10, "the sample holds the configuration's entries");

  struct stat before_stat, after_stat;
  stat(path, &before_stat);
  Lines before = read_lines(path);
  /* On a file an earlier run changed already, setting the same port changes no line. */
  char expected[64];
  /* This is the whole logical line, so "zorvex-slapdPort: 389" is not taken for port 3890. The
     buffer leaves 45 characters for the port. */
  snprintf(expected, sizeof expected, "zorvex-slapdPort: %s", port);
  size_t expected_changes = 1;
  for (size_t i = 0; i < before.count; ++i)
    if (strcmp(before.line[i], expected) == 0) expected_changes = 0;

  say("setting zorvex-slapdPort to %s\n", port);
  char* values[] = {(char*)port, NULL};
  /* Replace drops the old values, leaving the given port as the only one; the value and
     modification lists both end with NULL. */
  LDAPMod mod = {LDAP_MOD_REPLACE, (char*)"zorvex-slapdPort", {values}};
  LDAPMod* mods[] = {&mod, NULL};
  if (cfg_modify_s(h, "cn=Configuration", mods) != 0) {
    report(h, "cfg_modify_s");
    return 1;
  }

  say("checking %s\n", path);
  stat(path, &after_stat);
  Lines after = read_lines(path);
  /* The comparison by index relies on this: an inserted line would shift all lines after it. */
  check(before.count == after.count, "same number of lines (continuations joined)");
  size_t changed = 0, comments = 0, clear_passwords = 0;
  for (size_t i = 0; i < before.count && i < after.count; ++i) {
    if (strcmp(before.line[i], after.line[i]) != 0) {
      ++changed;
      check(strncmp(before.line[i], "zorvex-slapdPort:", 17) == 0 &&
                strcmp(after.line[i], expected) == 0,
            "the changed line is the port line");
    }
    /* An altered comment would fail the port line check above, as it does not begin with the
       port's name. */
    if (before.line[i][0] == '#') ++comments;
  }
  for (size_t i = 0; i < after.count; ++i) {
    if (!is_password_line(after.line[i])) continue;
    const char* value = strchr(after.line[i], ':') + 2;
    size_t n = strlen(value);
    /* A stored password is expected between > and <. The length test comes first so that an empty
       value never reads value[n - 1]. */
    if (n < 2 || value[0] != '>' || value[n - 1] != '<') ++clear_passwords;
  }
  check(changed == expected_changes,
        expected_changes == 1 ? "exactly one line changed" : "no line changed (same port)");
  say("  %zu comment lines kept\n", comments);
  check(clear_passwords == 0, "no password stored in the clear");
  /* The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. */
  check((before_stat.st_mode & 07777) == (after_stat.st_mode & 07777), "the file's mode kept");
  free_lines(&before);
  free_lines(&after);
  cfg_unbind(h);

  say("reading the port through a fresh handle\n");
  _CFG* fresh = open_config(path);
  char* wanted[] = {"zorvex-slapdPort", NULL};
  result = NULL;
  if (cfg_search_s(fresh, "cn=Configuration", CFG_SCOPE_BASE, NULL, wanted, 0, &result) != 0) {
    report(fresh, "cfg_search_s");
    return 1;
  }
  char** seen = cfg_get_values(fresh, cfg_first_entry(fresh, result), "zorvex-slapdPort");
  say("  zorvex-slapdPort: %s\n", seen != NULL ? seen[0] : "(none)");
  check(seen != NULL && strcmp(seen[0], port) == 0, "the fresh handle sees the new port");
  cfg_value_free(seen);
  cfg_msgfree(result);

  say("the configuration tree:\n%s", cfg_tree_view(fresh, 0));
  cfg_unbind(fresh);

  if (quiet)
    printf("confkit example: zorvex-slapdPort is %s in %s (this file only); %s\n", port, path,
           failures == 0 ? "all checks passed" : "some checks failed");
  else
    printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  /* The count itself is not returned, because an exit status keeps only its low 8 bits: 256
     failures would look like success. */
  return failures == 0 ? 0 : 1;
}
