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

#ifdef __cplusplus
}
#endif

#endif
