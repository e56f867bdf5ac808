/* stashutil: encoding of stored passwords.
 *
 * An encoded password is a text framed by ">" and "<". Encoding is reversible and
 * self-checking: the frame holds a version byte, the obscured text and a check word, so a
 * clear text that merely begins with ">" and ends with "<" is never taken as encoded.
 * This keeps passwords out of plain sight in configuration files; it is not encryption,
 * and files holding encoded passwords still need restrictive permissions.
 */
#ifndef LDA_STASHUTIL_H
#define LDA_STASHUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (LDAP result codes). */
#define STASH_OK 0
#define STASH_PARAM_ERROR 89 /* a null argument */
#define STASH_NO_MEMORY 90

/* Encodes clear into a new buffer at *encoded, freed with _slapd_utils_free_buffer.
 * Returns STASH_OK or a failure code (then *encoded is null). */
int _slapd_utils_encode_buffer(const char* clear, char** encoded);

/* Decodes an encoded text into a new buffer at *clear, freed with
 * _slapd_utils_free_buffer. A text that is not an encoded password (no frame, or a frame
 * whose contents fail the check) gives STASH_OK with *clear null: the caller decides
 * whether a clear text is acceptable there. Failure codes as for encoding. */
int _slapd_utils_decode_buffer(const char* encoded, char** clear);

/* Frees a buffer from either call; null is allowed. The buffer is wiped first. */
void _slapd_utils_free_buffer(char* buffer);

/* 1 when text is an encoded password that decodes, else 0. */
int stash_is_encoded(const char* text);

#ifdef __cplusplus
}
#endif

#endif
