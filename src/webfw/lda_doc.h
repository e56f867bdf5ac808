// The document of every administration page: an HTMLDoc whose template is a file in the
// template directory when there is one, and otherwise the copy of that template held in
// the catalogue "ldahtml.cat" (the build generates the catalogue from the template files,
// so both hold the same text). Writing it also supplies the value "HTMLURL", the address
// prefix of the program's file page.
#pragma once

#include <optional>
#include <string>

#include "html_doc.h"

class LDADoc : public HTMLDoc {
 public:
  // An empty template changes nothing; otherwise as setTemplateFile.
  LDADoc(std::string name, const std::string& templateFile);

  // Chooses the template source: the file htmlPath() + templateFile when it can be
  // opened (file mode); else, by the base name (after the last "/", before the last "."),
  // the set of "ldahtml.cat" that holds it (catalogue mode). Raises LDADocNotFound with
  // the path tried when neither exists, and for a name that would leave the template
  // directory (absolute, or with a ".." part).
  void setTemplateFile(const std::string& templateFile);

  // Adds "HTMLURL" = "dirweb.exe?Action=File&File=", then merges like every HTMLDoc.
  void out(std::ostream& os) override;
  HTMLData* clone() const override { return new LDADoc(*this); }
  std::string asDebugInfo() const override { return "LDADoc"; }

  // The set of "ldahtml.cat" that holds the template of that base name (exact
  // comparison), or nullopt.
  static std::optional<unsigned> catalogueSet(const std::string& baseName);
  // The base name of a template name: "sub/lda_err.htm" gives "lda_err".
  static std::string baseName(const std::string& templateFile);
};
