#pragma once
// Hides personal details in a pond's text before anything is made from it: e-mail addresses,
// bank and card numbers, identity numbers, postcodes, telephone numbers and street addresses,
// and with names masked also people's names. Each stretch becomes its kind in square brackets
// ("[Email]", "[Person]"). The patterns are compiled once per process and shared read-only; a
// masker holds only its flag, so one may serve any number of threads.
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/regex.hpp"

namespace narv::ingest {

namespace masking {

struct Pattern {
  std::string kind;  // Email, IBAN, Card, NationalInsurance, SSN, SortCode, Postcode, Phone, Address
  platform::Regex regex;
};

// The nine patterns, in the order their findings win over equal ones.
const std::vector<Pattern>& patterns();
// One to four capitalised words: the stretches that may be people's names.
const platform::Regex& person_name();

// Whether the ASCII digits of the text (13 to 19 of them) pass the Luhn check.
bool luhn(std::string_view text);

}  // namespace masking

class PersonalDataMasker {
 public:
  explicit PersonalDataMasker(bool names) : names_(names) {}
  bool masks_names() const noexcept { return names_; }

  // The masked copy of the text; a text without personal details comes back unchanged. Never
  // fails. Ill-formed UTF-8 is read as documents are (each bad stretch becomes U+FFFD) before
  // masking, so the copy is always well-formed and no span is cut inside a character.
  std::string mask(std::string_view text) const;

 private:
  bool names_;
};

}  // namespace narv::ingest
