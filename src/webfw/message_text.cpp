#include "message_text.h"

#include <nl_types.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>

namespace {

struct CatalogueCloser {
  void operator()(nl_catd catalogue) const { catclose(catalogue); }
};
// nl_catd is a pointer type; the failure value is (nl_catd)-1.
using Catalogue = std::unique_ptr<std::remove_pointer_t<nl_catd>, CatalogueCloser>;

struct StaticData {
  bool initialised = false;
  std::string directory;
  std::string missingMessage = "Unable to load text from message file.";
  std::string missingCatalogue = "Unable to open message file: ";
};

StaticData& sharedData() {
  static StaticData shared;
  return shared;
}

Catalogue openByName(const std::string& name) {
  nl_catd catalogue = catopen(name.c_str(), 0);
  if (catalogue == reinterpret_cast<nl_catd>(-1)) return Catalogue();
  return Catalogue(catalogue);
}

// By name through NLSPATH and LANG, then in the default catalogue directory.
Catalogue openCatalogue(const std::string& name) {
  Catalogue catalogue = openByName(name);
  if (!catalogue && !name.empty() && name.front() != '/' && !sharedData().directory.empty()) {
    catalogue = openByName(sharedData().directory + name);
  }
  return catalogue;
}

std::optional<std::string> message(const Catalogue& catalogue, int set, int number) {
  if (number <= 0 || set <= 0) return std::nullopt;
  const char* text = catgets(catalogue.get(), set, number, nullptr);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Every "%k" with a substitution replaced, in one pass over the message: a substituted
// text is never read again, so a "%2" a user typed stays as typed.
std::string substituted(const std::string& text, const std::optional<std::string>* const* values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (text[at] == '%' && next >= '1' && next <= '9' && values[next - '1']->has_value()) {
      out += **values[next - '1'];
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

// The part count of a template header: the decimal number at the start of the text after
// its first ":" (of the whole text without one); 0 when it does not begin with a digit.
long partCount(const std::string& header) {
  const std::size_t colon = header.find(':');
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  long count = 0;
  for (std::size_t i = start; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
    count = count * 10 + (header[i] - '0');
    // Our catalogues hold a few hundred parts; a damaged header must not spin for ever.
    if (count > 100000) return 100000;
  }
  return count;
}

}  // namespace

void HTMLMessageText::InitializeStaticData() {
  StaticData& shared = sharedData();
  if (shared.initialised) return;
  shared.initialised = true;
  std::array<char, PATH_MAX> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
    shared.directory = cwd.data();
    if (shared.directory.back() != '/') shared.directory += '/';
  }
  if (Catalogue catalogue = openCatalogue("libhtml.cat")) {
    if (auto text = message(catalogue, 1, 12)) shared.missingMessage = *text;
    if (auto text = message(catalogue, 1, 13)) shared.missingCatalogue = *text;
  }
}

std::string HTMLMessageText::defaultCatalogueDirectory() {
  InitializeStaticData();
  return sharedData().directory;
}

std::string HTMLMessageText::missingMessageText() {
  InitializeStaticData();
  return sharedData().missingMessage;
}

std::string HTMLMessageText::missingCatalogueText() {
  InitializeStaticData();
  return sharedData().missingCatalogue;
}

HTMLMessageText::HTMLMessageText(unsigned number, const std::string& catalogueName,
                                 const Substitution& s1, const Substitution& s2,
                                 const Substitution& s3, const Substitution& s4,
                                 const Substitution& s5, const Substitution& s6,
                                 const Substitution& s7, const Substitution& s8,
                                 const Substitution& s9) {
  InitializeStaticData();
  Catalogue catalogue = openCatalogue(catalogueName);
  if (!catalogue) {
    assign(sharedData().missingCatalogue + catalogueName);
    return;
  }
  auto text = number <= INT_MAX ? message(catalogue, 1, static_cast<int>(number)) : std::nullopt;
  if (!text) {
    assign(sharedData().missingMessage);
    return;
  }
  const Substitution* substitutions[] = {&s1, &s2, &s3, &s4, &s5, &s6, &s7, &s8, &s9};
  assign(substituted(*text, substitutions));
}

HTMLMessageText::HTMLMessageText(const std::string& catalogueName, unsigned setNumber) {
  InitializeStaticData();
  Catalogue catalogue = openCatalogue(catalogueName);
  if (!catalogue) {
    assign(sharedData().missingCatalogue + catalogueName);
    return;
  }
  const int set = setNumber <= INT_MAX ? static_cast<int>(setNumber) : 0;
  auto header = message(catalogue, set, 1);
  if (!header) {
    assign(sharedData().missingMessage);
    return;
  }
  const long parts = partCount(*header);
  for (long i = 2; i <= parts + 1; ++i) {
    if (auto part = message(catalogue, set, static_cast<int>(i))) {
      append(*part);
    } else {
      // A missing part: the failure text stands in for what came before it.
      assign(sharedData().missingMessage);
    }
  }
}
