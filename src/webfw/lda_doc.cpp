/*
 * Settles where a page's template comes from before the page is merged. The constructor hands the
 * name to setTemplateFile, which prefers a readable file and falls back to a catalogue set found
 * by base name; HTMLDoc then does the merging.
 */
#include "lda_doc.h"

#include <iterator>

#include "webfw_exceptions.h"

namespace {

// _ldahtml: the template names of "ldahtml.cat"; row k (from 1) is set k + 1.
const char* const _ldahtml[] = {
#include "ldahtml_table.inc"
};

const char* const kTemplateCatalogue = "ldahtml.cat";

}  // namespace

LDADoc::LDADoc(std::string name, const std::string& templateFile)
    : HTMLDoc(std::move(name), std::string()) {
  setTemplateFile(templateFile);
}

std::string LDADoc::baseName(const std::string& templateFile) {
  const std::size_t slash = templateFile.rfind('/');
  std::string base = slash == std::string::npos ? templateFile : templateFile.substr(slash + 1);
  // Only the last dot counts: "a.b.htm" gives "a.b", and ".htm" gives an empty name, which
  // setTemplateFile does not look up.
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

std::optional<unsigned> LDADoc::catalogueSet(const std::string& base) {
  for (std::size_t row = 0; row < std::size(_ldahtml); ++row) {
    // The row index starts at 0 and the sets at 2, so the third name is in set 4.
    if (base == _ldahtml[row]) return static_cast<unsigned>(row + 2);
  }
  return std::nullopt;
}

void LDADoc::setTemplateFile(const std::string& templateFile) {
  if (templateFile.empty()) return;
  const std::string path = htmlPath() + templateFile;
  if (!isSafeTemplateName(templateFile)) {
    LDA_THROW(LDADocNotFound(path), "LDADoc::setTemplateFile(const IString&)");
  }
  if (readTemplateFile(templateFile)) {
    setTemplateSource(templateFile, false, 0);
    return;
  }
  const std::string base = baseName(templateFile);
  if (!base.empty()) {
    if (auto set = catalogueSet(base)) {
      setTemplateSource(kTemplateCatalogue, true, *set);
      return;
    }
  }
  LDA_THROW(LDADocNotFound(path), "LDADoc::setTemplateFile(const IString&)");
}

void LDADoc::out(std::ostream& os) {
  // Must be added before the merge, which looks the value up.
  add(HTMLString("HTMLURL", "dirweb.exe?Action=File&File="));
  HTMLDoc::out(os);
}
