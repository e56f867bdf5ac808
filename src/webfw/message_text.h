// Texts from X/Open message catalogues (catopen/catgets), chosen by the locale that
// Set_CGI_Locale (locale_select.h) put into LANG and NLSPATH.
//
// An HTMLMessageText is a std::string made from one catalogue message; it opens the
// catalogue, reads the text and closes the catalogue again. It never fails: a missing
// catalogue gives "Unable to open message file: <catalogue>", a missing message
// "Unable to load text from message file." (both themselves from "libhtml.cat" when it
// is there), so a page still renders.
//
// Catalogue layout: ordinary messages are in set 1, numbered from 1, with "%1".."%9"
// marking substitutions. A template text fills a set of its own: message 1 is a header
// whose text after its first ":" is the number of parts n; messages 2..n+1 are the parts,
// joined without separators.
#pragma once

#include <optional>
#include <string>

class HTMLMessageText : public std::string {
 public:
  using Substitution = std::optional<std::string>;

  // Message `number` of set 1 of the catalogue, with every "%k" replaced by the k-th
  // substitution that was given (an empty one removes the marker; markers without a
  // substitution stay), in one pass: a substituted text is never substituted again.
  HTMLMessageText(unsigned number, const std::string& catalogue, const Substitution& s1 = {},
                  const Substitution& s2 = {}, const Substitution& s3 = {},
                  const Substitution& s4 = {}, const Substitution& s5 = {},
                  const Substitution& s6 = {}, const Substitution& s7 = {},
                  const Substitution& s8 = {}, const Substitution& s9 = {});

  // The template text held in the set (used for documents in catalogue mode).
  HTMLMessageText(const std::string& catalogue, unsigned setNumber);

  // Sets up the shared data once: the default catalogue directory (the working directory
  // at first use) and the two failure texts. The constructors call it.
  static void InitializeStaticData();

  // Catalogues are looked up by name through NLSPATH and LANG; a name not found there
  // (and not absolute) is tried in the default catalogue directory.
  static std::string defaultCatalogueDirectory();
  static std::string missingMessageText();
  static std::string missingCatalogueText();
};
