// Fault injection for the store's stand-ins: makes a call answer a chosen code, for the
// codes a real store gives too rarely to test against (a refused connection, a database
// in use, a full device).
//
// QUARN_FAULTS holds a comma-separated list of "name=code" or "name=code*count" items,
// read once per process. "name" is a call's own name (DBXConnect, DBXExecute, quarn_backup,
// ...); such a call answers the code instead of doing its work, count times (once when no
// count is given; "*0" means every time). The load program also knows "load.kill=N": it
// kills itself with SIGKILL right after record N of a load file went into the open
// transaction, so that restart can be tested against a real crash; "load.kill.TABLE=N" does
// the same only in a load into TABLE (unqualified, upper case), and "load.done.kill.TABLE=1"
// kills the load program right after a load into TABLE committed its last records and its
// completion mark; "load.pause.TABLE=MS" makes a load into TABLE wait MS milliseconds before
// that last commit and again after it, so that a watcher sees the file both under way and
// complete. widcol knows
// "widcol.kill=N": it kills itself with SIGKILL inside phase N (1 to 8), after the phase's
// work and before its commit. Replication knows "repl.done.kill=N": the process kills
// itself with SIGKILL when the Nth record that a replica has a change (or that the change
// is done with) is about to be written, after the replica answered.
#pragma once

#include <optional>
#include <string>

namespace lda::store {

// The code to answer instead of running the call, when a fault is armed for it; each
// answer uses up one count.
std::optional<long> injected_fault(const std::string& name);

// Forgets what was read, so the next call reads QUARN_FAULTS again (for tests).
void reset_injected_faults();

}  // namespace lda::store
