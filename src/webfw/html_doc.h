// Template documents and the merge language.
//
// An HTMLDoc is an HTMLData node whose children are named values (HTMLString, any element,
// or other documents with templates of their own). Writing it merges its template, line
// by line, with those values and the process-wide global tokens. Markers:
//
//   <!--%%Name%%-->                    the value of Name (nothing when absent)
//   <!--%%Name|DEF=text%%-->           text when Name is absent
//   <!--%%Name|EQ(v)=text%%-->         text when the value is exactly v
//   <!--%%Name|NE(v)=text%%-->         text when the value is not v
//   <!--%%Name|DQ_ENCODE%%-->          the value HTML-escaped (ENCODE: URL-encoded,
//                                      ESC_ENCODE: escaped for a script string)
//   a result of exactly "/*" or "*/" writes "<!--" or "-->", to comment out a block.
//
// A value that came from the request (HTMLRequestText: a forwarded or substituted field)
// is text wherever it lands: a plain marker writes it HTML-escaped, an encoding marker
// encodes the plain text once, and ESC_ENCODE also writes "<", ">", "&" and the quotes
// as script escapes ("\x3C"), so the text can close neither a script nor an attribute.
// In a URL field or a refresh delay (isSafeFieldValue, html_data.h) a value that field may
// not take is dropped: the marker's DEF text stands in for it, else it counts as empty.
//
// Options are found anywhere in the text after the first "|", each by the first
// occurrence of its word ("EQ(NONE)=a" thus also holds an NE option). The template is
// split on "\n" keeping the empty last piece, and each piece is followed by "\n": a
// template whose last line ends in a line end gives a page ending in two.
//
// Template files are read from the global token "HTMHTMLPATH" followed by the template
// name. A name that is absolute or has a ".." part is never opened, nor one that leads
// out of the template directory through a symbolic link; "NUL" is the null device; a
// directory is not a template. A template that cannot be opened raises
// HTMLFileNotFound before anything is written. The page is merged in memory and written
// in one piece, so a failure while merging writes nothing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "html_data.h"

class HTMLDoc;

// The process-wide named texts every document merges (global tokens replace document
// values of the same name). Reached through HTMLDoc's static operations.
class HTMLGlobalTokens {
 public:
  // Adds a copy of every global token to the document as named data.
  static void addGlobalTokens(HTMLDoc& document);
};

class HTMLDoc : public HTMLData {
 public:
  // A document in file mode on the template file (relative to the template directory).
  HTMLDoc(std::string name, std::string templateFile);

  // The template source (LDADoc::setTemplateFile chooses it).
  const std::string& templateName() const { return template_; }
  unsigned setNumber() const { return setNumber_; }
  bool isCatalogue() const { return catalogue_; }
  void setTemplateSource(std::string templateName, bool catalogue, unsigned setNumber);

  // Adds under the token name an element of one hidden input per value, each with the
  // field name and that value.
  void addFormStyle(const std::string& tokenName, const std::string& fieldName,
                    const std::vector<std::string>& values);

  // Merges the template with the named data and the global tokens; see above.
  void out(std::ostream& os) override;
  HTMLData* clone() const override { return new HTMLDoc(*this); }
  std::string asDebugInfo() const override { return "HTMLDoc"; }

  // ---- global tokens ----
  // A token the program sets: it replaces a same-named document value when a document
  // is written, and takes the place of a request token of that name.
  static void setGlobalToken(const std::string& name, const std::string& value);
  static void setGlobalToken(const HTMLString& token);
  // A token whose text came from the request (a forwarded field): it is HTMLRequestText
  // in every document, fills only a name the document has no value for, and never takes
  // the place of a token the program set.
  static void setRequestToken(const std::string& name, const std::string& value);
  // The token's text, or "" when there is none.
  static std::string getGlobalTokenValue(const std::string& name);
  static void removeGlobalToken(const std::string& name);
  // "HTMHTMLPATH", the template directory ("../html/" in the CGI programs).
  static void setHTMLPath(const std::string& directory);
  static std::string htmlPath();
  // "HTMGIFPATH", the image directory ("../icons/").
  static void setGIFPath(const std::string& directory);
  static std::string gifPath();

  // True when name is a template name that may be opened below the template directory:
  // not empty, not absolute, no ".." part.
  static bool isSafeTemplateName(const std::string& name);
  // The text of the template file htmlPath() + name, or nullopt when it is not a safe
  // name, lies outside the template directory once links are resolved, is not a regular
  // file (or the null device), or cannot be read.
  static std::optional<std::string> readTemplateFile(const std::string& name);

  // Merges one template text with the document's named data into the string.
  void merge(const std::string& templateText, std::string& page);

 protected:
  // The template text in catalogue mode.
  virtual std::string catalogueText() const;

 private:
  friend class HTMLGlobalTokens;
  static std::map<std::string, HTMLString>* _globalTokens;
  static std::set<std::string>* _requestTokens;  // names of _globalTokens from the request

  void processMarker(const std::string& marker, std::string& page);

  std::string template_;
  unsigned setNumber_ = 0;
  bool catalogue_ = false;
};
