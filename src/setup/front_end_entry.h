// The front-end entry of the configuration file, which makes the server's database client
// speak UTF-8 to a UTF-8 store ("zorvex-slapdSetenv: QUARNCODEPAGE=1208").
#pragma once

namespace lda::setup {

// Adds "cn=Front End, cn=Configuration" with that setting. 0 when the entry holds it
// afterwards: an existing entry (68) counts as success when it holds the setting, and
// gets it added when it does not. 88 when no configuration handle can be made; else the
// configuration library's code of the first failure (a failed bind is reported and the
// add still tried, as the anonymous bind's file load decides).
int add_front_end_entry();

}  // namespace lda::setup
