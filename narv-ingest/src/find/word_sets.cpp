/*
 * Turns word lists held as string constants into sets, and builds the patterns for dates and
 * amounts. The given names are read as lines with '#' comments, the other lists as comma-separated
 * members. Each set and each compiled pattern is a static inside its accessor: made on the first
 * call, once even when several threads call together, and handed out by reference afterwards.
 * Words enter the sets exactly as written, and the topic rules look them up in lower case, so the
 * lists must be in lower case too.
 */
#include "narv/ingest/word_sets.hpp"

#include "narv/platform/utf8.hpp"

namespace narv::ingest::rules {
namespace {

namespace utf8 = platform::utf8;

// The given names travel as a text of their own, read once into a set.
constexpr std::string_view kGivenNames =
    R"(# Common given names. A capitalised run whose first word is one of these, and that holds no
# common word, is taken for a person.
# One or more names per line, separated by blanks, in lower case as written.
aaron abdul abigail ada adam adrian agnes ahmed aidan aisha
alan albert alex alexander alexandra alexis alfie alfred ali alice
alicia alison amanda amber amelia amir amy ana andrea andrew
andy angela angus anita ann anna anne annie anthony antonio
archie arjun arthur ashley aurora austin ava barbara ben benjamin
bernard beth bethany betty bill billy bob bonnie brandon brenda
brian bridget bruce bryan caleb callum cameron camila carl carla
carlos carmen carol caroline carolyn catherine charles charlie charlotte chen
chloe chris christina christine christopher claire clara clare colin connor
craig cynthia daisy dale daniel danielle darren dave david dawn
dean deborah declan denise dennis derek diana diane diego dominic
donald donna dorothy douglas dylan eddie edward eileen elaine eleanor
elena eli elijah elizabeth ella ellie elsie emily emma eric
erica erin ethan eva evan evelyn faith fatima felix fiona
florence frances francesca francis frank freddie frederick freya gabriel gareth
gary gavin gemma george georgia gerald gina glen gloria gordon
grace graham grant gregory hamish hannah harold harper harriet harrison
harry harvey hassan hayley hazel heather helen henry holly hugh
hugo ian imogen irene isaac isabel isabella isabelle isla ivan
jack jackie jacob jade james jamie jan jane janet janice
jasmine jason javier jay jean jeff jeffrey jennifer jenny jeremy
jerry jessica jill jim jimmy joan joanna joanne joe joel
john johnathan jon jonathan jordan jose joseph josephine josh joshua
joy joyce juan judith judy julia julian julie justin karen
kate katherine kathleen kathryn katie kayla keith kelly ken kenneth
kevin kieran kim kirsty kyle lara laura lauren lawrence leah
lee leo leon leonard lewis liam lily linda lisa logan
lola louis louise lucas lucy luis luke lydia maisie malcolm
mandy margaret maria marie marion mark martha martin mary mason
matilda matt matthew maureen max maya megan melanie melissa mia
michael michelle mike miles millie mohammed mohammad molly morgan muhammad
nancy naomi natalie natasha nathan neil nicholas nick nicola nicole
nina noah norman oliver olivia omar oscar owen paige pamela
patricia patrick paul paula pauline penelope peter philip phoebe phyllis
poppy priya rachel raj ralph rebecca reece rhys richard rita
rob robert robin rohan rose rosie ross roy ruby russell
ruth ryan sadie sally sam samantha samuel sandra sara sarah
scarlett scott sean sebastian seth shane sharon shaun sheila sophia
sophie stacey stanley stella stephanie stephen steve steven stuart susan
suzanne sylvia tanya teresa terry theo theodore thomas tim timothy
tina toby todd tom tommy tony tracey tracy tyler valerie
vanessa victor victoria vincent violet walter wayne wendy william willow
xavier yasmin yusuf zachary zara zoe zoë
)";

// Members separated by commas; a member may hold blanks.
constexpr std::string_view kStopTopics =
    "thing, things, way, time, lot, part, use, case, example, point, number, kind, sort, bit, today, "
    "tomorrow, yesterday, todo, item, items, stuff, people, something, anything, everything, nothing, "
    "other, same, new, old, good, first, last, next, more, most, much, many, few, own, able, sure, "
    "data, others, each, every, such, several, various, certain, some, whole, entire, particular, "
    "specific, different, main, general, real, true, big, small, great, little,";

// Members separated by commas; a member may hold blanks.
constexpr std::string_view kCommon =
    "a, about, after, all, also, an, and, any, are, as, at, be, because, before, both, but, by, can, "
    "could, do, does, during, each, either, even, every, for, from, had, has, have, he, her, here, "
    "his, how, however, i, if, in, into, is, it, its, just, let, many, may, more, most, much, must, "
    "my, no, not, now, of, on, once, one, only, or, other, our, please, she, should, since, so, some, "
    "such, than, thank, thanks, that, the, their, them, then, there, these, they, this, those, "
    "though, through, thus, to, today, tomorrow, two, under, until, up, upon, we, well, were, what, "
    "when, where, whether, which, while, who, why, will, with, within, without, would, yes, yet, you, "
    "your, monday, tuesday, wednesday, thursday, friday, saturday, sunday, january, february, march, "
    "april, june, july, august, september, october, november, december, note, see, total, subject, "
    "re, attn, fao, cc, ps, ok, okay, hi, hello, dear, regards, sincerely, best, signed, dated, "
    "between, whereas, therefore, hereby,";

// Members separated by commas; a member may hold blanks.
constexpr std::string_view kPlaces =
    "afghanistan, argentina, australia, austria, bangladesh, belgium, brazil, canada, chile, china, "
    "colombia, croatia, czechia, denmark, egypt, england, estonia, ethiopia, finland, france, "
    "germany, ghana, greece, hungary, iceland, india, indonesia, iran, iraq, ireland, israel, italy, "
    "japan, jordan, kenya, korea, latvia, lithuania, luxembourg, malaysia, malta, mexico, morocco, "
    "nepal, netherlands, new zealand, nigeria, norway, pakistan, peru, philippines, poland, portugal, "
    "qatar, romania, russia, saudi arabia, scotland, serbia, singapore, slovakia, slovenia, "
    "south africa, spain, sri lanka, sweden, switzerland, taiwan, thailand, turkey, uganda, ukraine, "
    "united kingdom, united states, uk, usa, us, vietnam, wales, zimbabwe, europe, asia, africa, "
    "america, london, manchester, birmingham, leeds, liverpool, bristol, glasgow, edinburgh, cardiff, "
    "belfast, dublin, oxford, cambridge, brighton, newcastle, sheffield, nottingham, leicester, york, "
    "bath, paris, berlin, madrid, barcelona, rome, milan, amsterdam, brussels, vienna, zurich, "
    "geneva, munich, frankfurt, hamburg, lisbon, prague, warsaw, stockholm, oslo, copenhagen, "
    "helsinki, athens, istanbul, moscow, kyiv, new york, los angeles, chicago, san francisco, "
    "seattle, boston, washington, toronto, vancouver, montreal, sydney, melbourne, auckland, tokyo, "
    "beijing, shanghai, hong kong, mumbai, delhi, bangalore, dubai, cairo, lagos, nairobi, "
    "johannesburg, cape town, seoul, mexico city, sao paulo, buenos aires,";

// Members separated by commas; a member may hold blanks.
constexpr std::string_view kGeneric =
    "notes, note, draft, untitled, unit, lease, agreement, invoice, tenant, landlord, director, "
    "chair, board, contract, clause, schedule, appendix, section, page, total, subtotal, payment, "
    "rent, from, to, dear, regards,";

// Trims the blanks around each member but keeps those inside, so "new york" is one member. Empty
// pieces are skipped, which makes the comma at the end of a list harmless, and a word listed twice
// is stored once.
WordSet comma_list(std::string_view text) {
  WordSet set;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto word = utf8::trim_white_space(text.substr(0, comma));
    if (!word.empty()) set.emplace(word);
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
    // and the last member would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

// Written in lower case and dependent on the (?i) that date_pattern() puts in front. The outer
// group keeps the alternatives together when the text is pasted into a longer pattern. Short forms
// and a dot are accepted, as in "Jan." or "Sept.".
constexpr std::string_view kMonth =
    R"((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\.?)";

// Either a currency sign and a number, with an optional multiplier ("£1,250.50", "$3 million"), or
// a number followed by a currency word ("500 euros"); a bare "500" does not match. The boundary
// after the multiplier keeps "£5 km" from being read as five thousand: the match is just "£5". No
// boundary stands before the sign, because a sign is not a word character and one there would
// demand a letter or digit right before it.
constexpr std::string_view kAmount =
    R"((?i)(?:[£$€¥]\s?\d[\d,]*(?:\.\d+)?(?:\s?(?:k|m|bn|million|billion)\b)?|\b\d[\d,]*(?:\.\d+)?\s?(?:GBP|USD|EUR|pounds|dollars|euros)\b))";

}  // namespace

// Splits at white space line by line, so unlike in comma_list() a member cannot hold a blank.
// Letter case and accents are left as they are.
WordSet read_word_list(std::string_view text) {
  WordSet set;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The text moves on before the comment test, so that skipping a comment line still makes
    // progress. Without a line feed all the rest is removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A comment is recognised by the first character of its line; a '#' further on is read as part
    // of a word.
    if (line.starts_with('#')) continue;
    std::size_t word_start = 0;
    utf8::for_each_code_point(line, [&](char32_t c, std::size_t begin, std::size_t after) {
      if (!utf8::is_white_space(c)) return;
      // In a run of white space begin equals word_start after the first blank, so no empty word is
      // stored.
      if (begin > word_start) set.emplace(line.substr(word_start, begin - word_start));
      word_start = after;
    });
    // Takes the word that runs to the end of the line; after a trailing blank word_start equals
    // the size and there is none.
    if (line.size() > word_start) set.emplace(line.substr(word_start));
  }
  return set;
}

// "zoe" and "zoë" are two members, since nothing folds accents.
const WordSet& given_names() {
  static const WordSet set = read_word_list(kGivenNames);
  return set;
}
// Used in two ways by the topic rules: a whole phrase equal to a member is refused, and a member
// inside a body line ends the phrase. So the heading "Next steps" can be a topic, while in a body
// line "next" is cut away and "steps" stands alone.
const WordSet& stop_topics() {
  static const WordSet set = comma_list(kStopTopics);
  return set;
}
// In body lines a member separates phrases; in the first line a part is skipped only when it
// equals a member as a whole.
const WordSet& common() {
  static const WordSet set = comma_list(kCommon);
  return set;
}
// Names of several words are single keys, so a lookup needs the full name with one blank between
// words: "hong kong" is found, "kong" is not.
const WordSet& places() {
  static const WordSet set = comma_list(kPlaces);
  return set;
}
// Compared with whole parts of the first line: a part "Invoice" is left out, "Invoice Acme" would
// not be.
const WordSet& generic() {
  static const WordSet set = comma_list(kGeneric);
  return set;
}

// Takes four shapes: "3rd of March, 2024", "March 3, 2024", "2024-03-03", and "3/3/24" or
// "3.3.2024". The group opened in the first piece closes in the last, so both word boundaries
// apply to all shapes; without it the first would guard only the first shape and the last only the
// final one. Numbers are not checked for range, which is why findings() asks iso_day as well.
std::string date_pattern() {
  std::string p = R"((?i)\b(?:\d{1,2}(?:st|nd|rd|th)?(?:\s+of)?\s+)";
  p += kMonth;
  p += R"(,?\s+\d{4}|)";
  p += kMonth;
  p += R"(\s+\d{1,2}(?:st|nd|rd|th)?,?\s+\d{4}|\d{4}-\d{2}-\d{2}|\d{1,2}[/.]\d{1,2}[/.]\d{2,4})\b)";
  return p;
}

// The view points at a string literal and stays valid for the whole run; amount() compiles the
// same text.
std::string_view amount_pattern() { return kAmount; }

// Shared by all texts: findings() sets up a new searcher for each text over this one compiled
// pattern.
const platform::Regex& date() {
  static const platform::Regex regex(date_pattern());
  return regex;
}

const platform::Regex& amount() {
  static const platform::Regex regex(kAmount);
  return regex;
}

}  // namespace narv::ingest::rules
