/* Text in the store's code page. The store keeps UTF-8, so these work on UTF-8 (RFC 3629:
 * no overlong forms, no surrogates, nothing above U+10FFFF). Thread-safe.
 */
#ifndef LDA_RELSTORE_STORE_TEXT_H
#define LDA_RELSTORE_STORE_TEXT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The byte length of the character text begins with: 0 at the terminating NUL, -1 for a
 * byte sequence that is not a UTF-8 character (or a null text). */
int char_len(const char* text);

/* 1 when the length bytes at text are whole characters as char_len reads them, none of them
 * NUL; else 0. Reads nothing past text + length. */
int utf8_valid(const char* text, unsigned long length);

/* Converts text of length bytes (its terminating NUL counted) to the database code page.
 * The store keeps UTF-8, so the text is checked and handed back as it is: 0, *out the text
 * itself, *out_length the same length and *out_is_new 0; -1 when the text is not UTF-8
 * (*out null). */
int utf8toDB(const char* text, int length, char** out, int* out_length, int* out_is_new);

/* The bytes of a DN's DN_TRUNC column. */
#define DN_TRUNC_BYTES 240

/* Converts a DN for the store: out (out_size bytes) gets the DN and trunc (at least
 * DN_TRUNC_BYTES + 1 bytes) its first bytes, at most DN_TRUNC_BYTES, cut at a character
 * boundary; *truncated is 1 when trunc is shorter than the DN. 0, or -1 when the DN is not
 * UTF-8 or does not fit into out. */
int xlate_using_utf8toDB(const char* dn, char* out, int out_size, char* trunc, int* truncated);

#ifdef __cplusplus
}
#endif

#endif
