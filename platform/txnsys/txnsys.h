/* txnsys: the server's transaction library, as far as the tools set it up: the limits the
 * configuration gives. Process-wide; set at start-up on the main thread, read from any.
 */
#ifndef LDA_TXNSYS_H
#define LDA_TXNSYS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Most operations in one transaction, most open transactions, most seconds a transaction
 * may stay open. Each returns 0. */
int tran_api_set_maxop(int count);
int tran_api_set_maxnum(int count);
int tran_api_set_tlimit(int seconds);

int tran_api_get_maxop(void);
int tran_api_get_maxnum(void);
int tran_api_get_tlimit(void);

#ifdef __cplusplus
}
#endif

#endif
