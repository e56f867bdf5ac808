/* txnsys: the server's transaction library: the limits the configuration gives and the
 * transactions open on the server's connections. Process-wide; the limits are set at
 * start-up on the main thread, everything else may be called from any thread.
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

/* Opens a transaction for the connection (the server's connection record): 0, or 51 (busy)
 * when maxNumOfTransactions are open already, 53 when the connection has one open, 90
 * without memory. A refusal's text is what tran_api_system_err then gives on this thread. */
int tran_api_create_transaction(void* connection);
/* Ends the connection's transaction (the server does, after the end request): 0, or 1 when
 * it had none. */
int tran_api_end_transaction(void* connection);
/* How many transactions are open. */
int tran_api_open_transactions(void);
/* The text of this thread's last refusal ("" when none); valid until the thread's next call. */
const char* tran_api_system_err(void);
/* Records text as the connection's last failure (null clears it); tran_api_get_err gives
 * it back ("" when none), valid until the connection's next tran_api_set_err. The text is
 * kept per connection: a failure on one connection never shows on another. */
void tran_api_set_err(void* connection, const char* text);
const char* tran_api_get_err(void* connection);

#ifdef __cplusplus
}
#endif

#endif
