#pragma once
// Hides personal details in a pond's text before anything is made from it: e-mail addresses,
// bank and card numbers, identity numbers, postcodes, telephone numbers and street addresses,
// and with names masked also people's names. Each stretch becomes its kind in square brackets
// ("[Email]", "[Person]"). The patterns are compiled once per process and shared read-only; a
// masker holds only its flag, so one may serve any number of threads.
#include <cstddef>
#include <functional>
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

// The masked form of a text that comes in parts, exactly what PersonalDataMasker::mask gives for
// the whole text, handed on in order as soon as it is certain. What it holds is the stretch a
// pattern could still be matching when the next part comes (a name, a number running to the
// end of the part) and what precedes it; a stretch that a pattern would still be matching after
// kMaskedSpanBytes is taken for no match where it begins, as no detail of a person runs that long.
class MaskStream {
 public:
  using Output = std::function<void(std::string_view)>;
  MaskStream(const PersonalDataMasker& masker, Output out);
  ~MaskStream();
  MaskStream(const MaskStream&) = delete;
  MaskStream& operator=(const MaskStream&) = delete;

  // More of the text, valid UTF-8 cut between characters.
  void text(std::string_view part);
  // The text ends (a page): what is held is masked and handed on, and the next part begins a
  // text of its own.
  void end();
  // A whole text at once: text then end, with each pattern searched once.
  void whole(std::string_view text);
  std::size_t held() const { return held_.size(); }

 private:
  struct Span;
  void look(bool ends);

  bool names_;
  Output out_;
  std::string held_;               // the text from `base_` on
  std::size_t base_ = 0;           // where held_ begins in the whole text
  std::size_t emitted_ = 0;        // the whole text before it is masked and handed on
  std::vector<std::size_t> next_;  // where each pattern's search goes on
  std::vector<Span> found_;        // matches not yet applied, starting at or after the last certain place
  std::size_t looked_ = 0;         // held_'s size after the last look
};

inline constexpr std::size_t kMaskedSpanBytes = 64 * 1024;

}  // namespace narv::ingest
