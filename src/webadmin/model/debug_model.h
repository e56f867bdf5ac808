// Debug simulation: with a file "ldam_dbg.dat" in the working directory, chosen model
// operations skip their outside call and either fail (DebugModelException) or return
// fixed sample data. Without the file every operation makes its real call.
//
// File: one operation a line, "<operation name> <value word>"; blank lines and lines that
// begin with ";" are skipped. The value word's first letter (upper-cased) gives the
// value: A 0, E 1, N 2, F 2, O 3, T 3, M 4; anything else, or no word, 0. Each line
// becomes a POST field of the request named after the operation, so a request may carry
// such fields itself once the simulation is on.
//
// Values: 0 make the real call; 1 throw DebugModelException; 2, 3, 4 a simulated result
// (which one depends on the operation) without any outside call.
#pragma once

#include <string>

class CGIEnvironment;

class DebugModel {
 public:
  static constexpr const char* kSettingsFile = "ldam_dbg.dat";

  // Reads the settings file into env's fields and turns the simulation on; does nothing
  // when the file cannot be opened.
  static void load(CGIEnvironment& env);
  // The simulation value for an operation (0 while off). Value 1 throws
  // DebugModelException for the operation instead of returning.
  static unsigned char action(const char* operation);
  static bool enabled() { return _env != nullptr; }
  // Turns the simulation off again (tests).
  static void reset() { _env = nullptr; }

  // The value a settings line's value word stands for.
  static unsigned char valueOfWord(const std::string& word);

 private:
  static CGIEnvironment* _env;
};

// Sample data of the simulated results; recognisably not real hosts.
namespace debug_sample {
inline constexpr const char* kHostA = "sample-host-a.example.invalid";
inline constexpr const char* kHostB = "sample-host-b.example.invalid";
inline constexpr int kPortA = 10389;
inline constexpr int kPortB = 20389;
}  // namespace debug_sample
