/* Conversion of text from a local code set to UTF-8 over glibc iconv, for the tools that
 * read files written in a local code page.
 *
 * One converter per process, set by ldap_set_iconv_local_codepage; not thread-safe (the
 * tools set it and convert from one thread).
 */
#ifndef LDA_DIRCLIENT_XLATE_H
#define LDA_DIRCLIENT_XLATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Converts from codeset (an iconv name) from now on, replacing any earlier converter. 0, or
 * 89 (parameter error) when iconv does not know the code set or codeset is null or empty. */
int ldap_set_iconv_local_codepage(const char* codeset);

/* Converts *input_length bytes of input into output, which has *output_left bytes of room.
 * Both counts go down by what was consumed and written (no NUL is added). 0 on success; 89
 * without a converter or a null argument; 84 (decoding error) for a byte sequence invalid or
 * cut short in the local code set; 90 when the output does not fit. */
int ldap_xlate_local_to_utf8(const char* input, size_t* input_length, char* output,
                             size_t* output_left);

#ifdef __cplusplus
}
#endif

#endif
