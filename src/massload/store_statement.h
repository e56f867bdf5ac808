// A statement of the store's statement interface, dropped when it goes out of scope, and
// the test for the interface's success codes. Internal to the bulk loader.
#ifndef LDA_MASSLOAD_STORE_STATEMENT_H
#define LDA_MASSLOAD_STORE_STATEMENT_H

#include "dbx.h"
#include "ldtr.h"

namespace lda::massload {

inline bool succeeded(int code) { return code == -100 || code == -101 || code == -110; }

// The trace record of a failed call: "<where>: <call> failed. rc = <code>".
inline void trace_failure(const char* where, const char* call, int code) {
  if (trcEvents & LDTR_MASK_DEBUG)
    ldtr_fun(LDTR_TYPE_DEBUG)
        .debug(LDTR_LEVEL_ERROR, "%s: %s failed. rc = %d\n", where, call, code);
}

// A statement dropped when it goes out of scope.
class Statement {
 public:
  explicit Statement(DBXHDBC hdbc) : code_(DBXAllocStmt(hdbc, &stmt_)) {}
  ~Statement() {
    if (stmt_ != nullptr) DBXFreeStmt(stmt_, DBX_DROP);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  DBXHSTMT get() const { return stmt_; }
  int alloc_code() const { return code_; }

 private:
  DBXHSTMT stmt_ = nullptr;
  int code_;
};

}  // namespace lda::massload

#endif
