// The HTTP request as a CGI program sees it: the form fields of the POST body and of the
// query string, the raw POST body, the remote user, the four text encoders of pages and
// templates, and a stacked redirection of standard output and standard error.
//
// A program builds exactly one, first, and passes it by reference to everything that
// reads the request. Handlers may add and remove fields. The POST and the query fields
// are kept apart; every lookup asks the POST fields first. Names compare exactly.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "value_base.h"

class CGIEnvironment : public ValueBase {
 public:
  // One request field; name and value are URL-decoded when the field is made.
  struct CGIInput {
    std::string name;   // never empty
    std::string value;  // may be empty
  };

  // The largest POST body that is read. A larger CONTENT_LENGTH raises
  // HTMLRequestTooLarge from the constructor, before any byte is read.
  static constexpr std::size_t kMaxPostBody = 1024 * 1024;

  // Reads the process's request: at most CONTENT_LENGTH bytes of standard input
  // (stopping after the first newline, and at a NUL byte) as the POST body, and
  // QUERY_STRING as the query. A missing, non-numeric or non-positive CONTENT_LENGTH
  // gives an empty body. Raises HTMLRequestTooLarge (webfw_exceptions.h) for a body over
  // kMaxPostBody. A field with an empty name ("=x") is left out. Copies forwarded fields
  // into the global page tokens (see below).
  CGIEnvironment();

  // The same from two given texts (to rebuild a request); the raw body stays empty.
  CGIEnvironment(const std::string& post, const std::string& query);

  // ---- lookups: POST fields first, then query fields ----

  // The first value of the name, or "" (an absent field and an empty one look alike).
  std::string value(const std::string& name) const;
  // Appends every value of the name: all POST values, then all query values.
  void value(const std::string& name, std::vector<std::string>& values) const;
  void value(const std::string& name, std::multiset<std::string>& values) const;
  // Like value(name), but an empty result raises HTMLValueNotFoundX.
  std::string filledValue(const std::string& name) const;
  // Like value(name, values), but raises HTMLValueNotFoundX when nothing was found.
  void filledValue(const std::string& name, std::vector<std::string>& values) const;

  // The fields written back as name=value pairs joined by "&", values decoded.
  std::string post() const;
  std::string query() const;
  // The query fields, decoded, sorted by name (a repeated name repeats).
  std::vector<CGIInput> queryFields() const;
  // The raw POST body as read.
  std::string getParameters() const { return rawBody_; }
  // REMOTE_USER, or "".
  std::string user() const;
  // The process's environment variable name (a CGI meta-variable), or "" when unset.
  static std::string variable(const char* name);
  // Always "".
  std::string program() const { return std::string(); }

  // ---- changes ----

  // Add one field; name and value are decoded as request fields are. Same-named fields
  // stay, so a caller that means to replace a field removes it first. An empty name
  // raises std::invalid_argument("name").
  void addPost(const std::string& name, const std::string& value);
  void addQuery(const std::string& name, const std::string& value);
  void removePost(const std::string& name);
  void removeQuery(const std::string& name);
  void remove(const std::string& name);
  // Takes over the POST fields, the query fields and the raw body of other (a request
  // rebuilt from a URL); the output redirections of this request stay as they are.
  void replaceFields(CGIEnvironment& other);

  // ---- encoders: each changes the string in place and returns it ----

  // URL decoding: "+" is a blank, "%" and two hexadecimal digits a byte; a "%" without
  // two hexadecimal digits is dropped with the (up to) two characters after it.
  static std::string& decode(std::string& s);
  // URL encoding: a blank is "+", ASCII letters and digits stay, every other byte "%XX".
  static std::string& encode(std::string& s);
  // HTML escaping of the double quote, ampersand, less-than and greater-than signs.
  static std::string& dq_encode(std::string& s);
  // Backslash escaping for a script string literal (\ ' " and \n \t \b \r \f).
  static std::string& esc_encode(std::string& s);

  // ---- output redirection ----

  // Sends standard output (error) to the file, which is created (mode 0600) when missing
  // and written over from its start; "NUL" is the null device. Every stream is flushed
  // before the descriptor changes. When the file cannot be opened the stream stays where
  // it is, and the matching restore is still balanced.
  void redirectOut(const std::string& file);
  void redirectError(const std::string& file);
  // Flushes and goes back to the target saved last; with nothing saved, only flushes.
  void restoreOut();
  void restoreError();

  // The names that "Forward" never copies into a global page token: they carry header
  // lines, template paths or the page's insertion point.
  static bool isReservedToken(const std::string& name);

  ~CGIEnvironment() override;
  CGIEnvironment(const CGIEnvironment&) = delete;
  CGIEnvironment& operator=(const CGIEnvironment&) = delete;

  std::string asString() const override;
  std::string asDebugInfo() const override { return "CGIEnvironment"; }

 private:
  using Fields = std::multimap<std::string, CGIInput>;

  void initialize(const std::string& post, const std::string& query);
  static void split(const std::string& text, Fields& fields);
  static void addField(Fields& fields, const std::string& name, const std::string& value,
                       const char* emptyNameText);
  void forward() const;
  void redirect(int stream, const std::string& file, std::vector<int>& saved);
  void restore(int stream, std::vector<int>& saved);

  Fields postFields_;
  Fields queryFields_;
  std::vector<int> savedOut_;
  std::vector<int> savedError_;
  std::string rawBody_;
};
