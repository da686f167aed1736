#pragma once
// Paragraphs of text written as a file of one of the kinds a pond reads, for the benchmarks that
// fill ponds from generated corpora.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "narv/testing/documents.hpp"

namespace narv::bench {

inline std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

inline std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

// `kind` is the extension: pdf (text pages of six paragraphs in lines of about 90 characters),
// docx, odt, html, csv, json, md, or anything else for plain text. The title, when given, heads
// the HTML, Markdown and plain text; without one they carry generic headings.
inline void write_document(const std::filesystem::path& path, const std::string& kind,
                           const std::vector<std::string>& ps, const std::string& title = {}) {
  if (kind == "pdf") {
    std::vector<testing::PdfPage> pages;
    for (std::size_t i = 0; i < ps.size(); i += 6) {
      std::string page;
      for (std::size_t j = i; j < std::min(ps.size(), i + 6); ++j) {
        std::string line;
        for (char c : ps[j]) {
          line += c;
          if (c == ' ' && line.size() > 90) page += line + "\n", line.clear();
        }
        page += line + "\n\n";
      }
      pages.push_back({page});
    }
    testing::write_text_pdf(path, pages);
  } else if (kind == "docx") {
    std::string body;
    for (const auto& p : ps) body += "<w:p><w:r><w:t>" + xml_escaped(p) + "</w:t></w:r></w:p>";
    testing::write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                              {"word/document.xml",
                               R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )"
                               R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                                   body + "</w:body></w:document>"}});
  } else if (kind == "odt") {
    std::string body;
    for (const auto& p : ps) body += "<text:p>" + xml_escaped(p) + "</text:p>";
    testing::write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.text", "stored"},
                              {"content.xml", R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
                                              R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                                              R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
                                              "<office:body><office:text>" +
                                                  body + "</office:text></office:body></office:document-content>"}});
  } else {
    std::string text;
    if (kind == "html") {
      const auto heading = xml_escaped(title.empty() ? "Report" : title);
      text = "<html><head><title>" + heading + "</title></head><body>";
      if (!title.empty()) text += "<h1>" + heading + "</h1>";
      for (const auto& p : ps) text += "<p>" + xml_escaped(p) + "</p>\n";
      text += "</body></html>";
    } else if (kind == "csv") {
      for (const auto& p : ps) text += "2024-03-01," + p.substr(0, p.find(' ')) + ",\"" + p + "\"\n";
    } else if (kind == "json") {
      text = "[";
      for (const auto& p : ps) text += (text.size() > 1 ? ",\n" : "\n") + std::string("{\"note\": \"") + p + "\"}";
      text += "\n]";
    } else if (kind == "md") {
      text = "# " + (title.empty() ? std::string("Notes") : title) + "\n\n" + joined(ps, "\n\n");
    } else {
      text = (title.empty() ? std::string() : title + "\n\n") + joined(ps, "\n\n");
    }
    std::ofstream(path, std::ios::binary) << text;
  }
}

}  // namespace narv::bench
