#pragma once
// Text for the benchmarks of pond search: passages, search-box queries and questions.
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace narv::bench {

// A random direction of 384 dimensions (the model's), of length 1: a stand-in for a passage's
// or a query's vector.
inline std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(384);
  double norm = 0;
  for (auto& x : v) {
    x = normal(random);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// English-like text: the commonest English words first, then a long tail of made-up words, drawn
// by Zipf's law (the top hundred words make up about half of the text, as in English).
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : random_(seed) {
    std::istringstream common(
        "the of and to a in is it you that he was for on are with as his they be at one have this from or "
        "had by not word but what some we can out other were all there when up use your how said an each "
        "she which do their time if will way about many then them write would like so these her long make "
        "thing see him two has look more day could go come did number sound no most people my over know "
        "water than call first who may down side been now find any new work part take get place made live "
        "where after back little only round man year came show every good me give our under name very "
        "through just form sentence great think say help low line differ turn cause much mean before move "
        "right boy old too same tell does set three want air well also play small end put home read hand "
        "port large spell add even land here must big high such follow act why ask men change went light");
    for (std::string w; common >> w;) words_.push_back(w);
    common_ = words_.size();
    std::uniform_int_distribution<int> letters(3, 10);
    const std::string consonants = "bcdfghjklmnprstvwz", vowels = "aeiouy";
    while (words_.size() < 40000) {
      std::string w;
      for (int i = 0, n = letters(random_); i < n; ++i) {
        const auto& set = i % 2 == (random_() % 3 == 0) ? vowels : consonants;
        w += set[random_() % set.size()];
      }
      words_.push_back(w);
    }
    std::vector<double> weights(words_.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.0);
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    std::vector<double> tail(weights.begin() + static_cast<long>(common_), weights.end());
    content_ = std::discrete_distribution<std::size_t>(tail.begin(), tail.end());
  }
  std::string passage(std::size_t chars = 800) {
    std::string text;
    std::uniform_int_distribution<int> punctuation(0, 11);
    while (text.size() < chars) {
      text += words_[zipf_(random_)];
      int p = punctuation(random_);
      text += p == 0 ? ". " : p == 1 ? ", " : " ";
    }
    return text;
  }
  // What people type into a search box: two or three words that carry meaning.
  std::string keywords() {
    std::string q;
    for (int i = 0, n = 2 + static_cast<int>(random_() % 2); i < n; ++i) q += (i ? " " : "") + content_word();
    return q;
  }
  // A question as pond chat searches for it, common words included.
  std::string question() {
    return "what did the " + content_word() + " say about " + content_word() + " in the " + content_word();
  }
  std::mt19937& random() { return random_; }

 private:
  const std::string& content_word() { return words_[common_ + content_(random_)]; }
  std::mt19937 random_;
  std::vector<std::string> words_;
  std::size_t common_ = 0;
  std::discrete_distribution<std::size_t> zipf_, content_;
};

}  // namespace narv::bench
