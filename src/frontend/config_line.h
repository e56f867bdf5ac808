// The configuration line reader: joins the physical lines of a flat configuration file into
// logical lines, splits a logical line into blank-separated arguments with double-quote
// quoting, and converts configuration text from the local code set to UTF-8 when asked.
//
// A logical line is one physical line that does not begin with white space followed by every
// immediately following physical line that does (kept with its leading white space). A line
// that begins with "include" (any case) is never continued. Physical lines are read whole,
// whatever their length; the line feed and a carriage return before it are removed.
//
// All state is process-wide: one file at a time, from one thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

inline constexpr int CONFIG_MAX_ARGUMENTS = 1000;
// split_config_line's count when the line holds more than CONFIG_MAX_ARGUMENTS arguments.
inline constexpr int CONFIG_TOO_MANY_ARGUMENTS = CONFIG_MAX_ARGUMENTS + 1;

// Starts a new file: the counter becomes -1 and nothing is looked ahead.
void reset_config_line_reader(int* line_counter);

// The next logical line, or null at the end of the file. The text lives in a buffer of the
// reader and stays valid until the next call; split_config_line may change it. *error is 0,
// or 90 when memory runs out (server message 15; no line). *line_counter then holds the
// number of the last physical line of the returned line. The first call after a reset
// returns an empty line; callers skip empty lines.
char* read_config_line(std::FILE* file, int* line_counter, int* error);

// Splits line in place into arguments (room for CONFIG_MAX_ARGUMENTS + 1 pointers into the
// line, null-terminated). A double quote is removed and toggles quoting: blanks and tabs
// inside quotes belong to the argument. *count is the number of arguments, or
// CONFIG_TOO_MANY_ARGUMENTS (vector then not terminated) when there are more than 1000.
void split_config_line(char* line, int* count, char** arguments);

// Turns on the conversion of configuration text: from the next line read, the converter
// from the local code set to UTF-8 is opened. Never turned off.
void enable_config_xlate();

// Reads one physical line into line (without its line feed and a carriage return before
// it): 0, or -1 at the end of the file or when the converter cannot be opened. The line
// itself is not converted.
int getline_and_xlate(std::string& line, std::FILE* file);

// Opens the converter from the local code set (the current locale's) to UTF-8 unless it is
// open: 0 or -1 (message 104).
int open_config_converter();

// Converts input (length bytes, terminator included when it is to be converted) into output,
// whose room is *output_size; *output_size becomes the number of bytes written. 0, or -1
// when input is left unconverted (message 105).
int xlate_local_to_utf8(const char* input, std::size_t length, char* output,
                        std::size_t* output_size);

// Whether text converts to itself, so that it needs no conversion: it is all ASCII and the
// converter to UTF-8 is open and turns ASCII into the same bytes.
bool config_text_is_unchanged(const char* text);

// Converts a zero-terminated text from malloc (taken over and freed in every case) into a
// new UTF-8 text from malloc, or null (null stays null). Text that converts to itself is
// handed back as it is.
char* xlate_string_to_utf8(char* text);

// The reverse conversion, through a converter of its own: 0 or -1.
int xlate_utf8_to_localcp(const char* input, std::size_t length, char* output,
                          std::size_t* output_size);

// Closes the converters and forgets the code set; the next use opens them again.
void close_config_converter();
