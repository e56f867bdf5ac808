// The configuration program's launcher: setuptool, unsetuptool and setupxtool are this one
// program built in three modes. It finds the installation home, builds the Java class
// path, locale path and Java home, and starts the Java program in-process; its arguments
// go to the program unchanged, except that "-w" followed by an empty argument takes the
// password from LDA_TASK_SECRET (so that it never shows on a command line).
#pragma once

namespace lda::setup {

enum class LaunchMode { configure = 0, unconfigure = 1, graphical = 2 };

// The exit code: 1 for an unknown mode or no installation home (said on standard error),
// else the Java runtime's result (0 success); a runtime that cannot be loaded is named on
// standard error with the reason before message 1. A Java program that calls System.exit(n) ends
// the process with n.
int do_config(int argc, char** argv, int mode);

}  // namespace lda::setup
