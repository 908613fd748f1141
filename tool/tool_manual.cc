// Rendering of the embedded man page as plain text.

#include "tool_manual.h"

#include <new>
#include <vector>

#include "plix_manual_source.h"  // generated from plix.1 by the build

namespace {

constexpr size_t kSectionIndent = 7;  // body text under a heading
constexpr size_t kTagIndent = 7;      // body of a .TP item past its tag
constexpr size_t kSubsectionIndent = 3;

// Splits a macro line's arguments: blanks separate them, double quotes
// group blanks into one argument.
std::vector<std::string> macro_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    if (i >= text.size()) break;
    std::string argument;
    if (text[i] == '"') {
      i++;
      while (i < text.size() && text[i] != '"') argument += text[i++];
      if (i < text.size()) i++;
    } else {
      while (i < text.size() && text[i] != ' ') argument += text[i++];
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// Replaces the escapes of one input line: font changes vanish; dash,
// backslash, zero-width and named-character escapes give their characters;
// the comment escape ends the line.
std::string expand_escapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) break;  // a trailing backslash joins nothing
    switch (text[i]) {
      case 'f':  // \fB, \fI, \fR, \fP or \f(XX
        if (i + 1 < text.size() && text[i + 1] == '(')
          i += 3;
        else
          i += 1;
        break;
      case '-':
        out += '-';
        break;
      case 'e':
      case '\\':
        out += '\\';
        break;
      case '&':
        break;
      case '"':
        return out;
      case ' ':
        out += ' ';
        break;
      case '(': {
        std::string_view name = text.substr(i + 1, 2);
        if (name == "dq")
          out += '"';
        else if (name == "aq")
          out += '\'';
        else if (name == "em")
          out += "--";
        else if (name == "bu")
          out += 'o';
        i += 2;
        break;
      }
      default:
        out += text[i];
        break;
    }
  }
  return out;
}

// The text produced so far and the state of filling.
class Renderer {
 public:
  explicit Renderer(size_t width) : width_(width) {}

  void line(std::string_view input) {
    if (input.substr(0, 3) == ".\\\"") return;  // comment
    if (!input.empty() && (input[0] == '.' || input[0] == '\'')) {
      macro(input.substr(1));
      return;
    }
    std::string text = expand_escapes(input);
    if (awaiting_tag_) {
      tag_ = text;
      awaiting_tag_ = false;
      return;
    }
    if (no_fill_) {
      flush_tag();
      out_.append(indent_, ' ');
      out_ += text;
      out_ += '\n';
      after_heading_ = false;
      return;
    }
    if (text.find_first_not_of(' ') == std::string::npos) {
      paragraph();
      return;
    }
    add_words(text);
  }

  std::string finish() {
    flush();
    if (!footer_.empty()) {
      out_ += '\n';
      out_ += footer_;
      out_ += '\n';
    }
    return out_;
  }

 private:
  void macro(std::string_view text) {
    size_t space = text.find(' ');
    std::string_view name = text.substr(0, space);
    std::string rest =
        space == std::string_view::npos ? "" : expand_escapes(text.substr(space + 1));
    std::vector<std::string> args = macro_arguments(rest);

    if (name == "TH") {
      title(args);
    } else if (name == "SH" || name == "SS") {
      flush();
      blank_line();
      const size_t heading_indent = name == "SH" ? 0 : kSubsectionIndent;
      out_.append(heading_indent, ' ');
      out_ += join(args, " ");
      out_ += '\n';
      after_heading_ = true;
      base_ = kSectionIndent;
      indent_ = base_;
      base_stack_.clear();
    } else if (name == "PP" || name == "P" || name == "LP") {
      paragraph();
      indent_ = base_;
    } else if (name == "TP") {
      paragraph();
      indent_ = base_ + kTagIndent;
      awaiting_tag_ = true;
    } else if (name == "IP") {
      paragraph();
      indent_ = base_ + kTagIndent;
      tag_ = args.empty() ? "" : args[0];
    } else if (name == "RS") {
      flush();
      base_stack_.push_back(base_);
      base_ = indent_;
      indent_ = base_;
    } else if (name == "RE") {
      flush();
      if (!base_stack_.empty()) {
        base_ = base_stack_.back();
        base_stack_.pop_back();
      }
      indent_ = base_;
    } else if (name == "nf") {
      flush();
      no_fill_ = true;
    } else if (name == "fi") {
      no_fill_ = false;
    } else if (name == "br") {
      flush();
    } else if (name == "sp") {
      paragraph();
    } else if (name == "B" || name == "I" || name == "R" || name == "SM") {
      line(join(args, " "));
    } else if (name == "BR" || name == "RB" || name == "BI" || name == "IB" ||
               name == "IR" || name == "RI") {
      line(join(args, ""));
    }
    // Other requests change only the look on a terminal; they are passed
    // over.
  }

  void title(const std::vector<std::string> &args) {
    std::string page = args.size() > 1 ? args[0] + "(" + args[1] + ")" : "";
    std::string middle = args.size() > 4 ? args[4] : "";
    std::string header = page;
    size_t gap = width_ > page.size() * 2 + middle.size()
                     ? (width_ - page.size() * 2 - middle.size()) / 2
                     : 1;
    header.append(gap, ' ');
    header += middle;
    header.append(width_ > header.size() + page.size()
                      ? width_ - header.size() - page.size()
                      : 1,
                  ' ');
    header += page;
    out_ += header;
    out_ += '\n';
    std::string source = args.size() > 3 ? args[3] : "";
    std::string date = args.size() > 2 ? args[2] : "";
    footer_ = source + "  " + date + "  " + page;
  }

  static std::string join(const std::vector<std::string> &parts,
                          const char *separator) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) joined += separator;
      joined += parts[i];
    }
    return joined;
  }

  static void split_words(const std::string &text,
                          std::vector<std::string> *words) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') i++;
      size_t start = i;
      while (i < text.size() && text[i] != ' ') i++;
      if (i > start) words->push_back(text.substr(start, i - start));
    }
  }

  void add_words(const std::string &text) { split_words(text, &words_); }

  // Fills words into lines: the first starts with `lead` (already padded
  // to `indent`), the others with `indent` blanks.
  void fill(const std::vector<std::string> &words, std::string lead,
            size_t indent) {
    std::string current = std::move(lead);
    size_t column = current.size();
    bool line_has_word = false;
    for (const std::string &word : words) {
      if (line_has_word && column + 1 + word.size() > width_) {
        out_ += current;
        out_ += '\n';
        current.assign(indent, ' ');
        column = indent;
        line_has_word = false;
      }
      if (line_has_word) {
        current += ' ';
        column++;
      }
      current += word;
      column += word.size();
      line_has_word = true;
    }
    out_ += current;
    out_ += '\n';
    after_heading_ = false;
  }

  size_t tag_indent() const {
    return indent_ >= kTagIndent ? indent_ - kTagIndent : 0;
  }

  // Writes a pending .TP tag on lines of its own.
  void flush_tag() {
    if (tag_.empty()) return;
    std::vector<std::string> words;
    split_words(tag_, &words);
    tag_.clear();
    fill(words, std::string(tag_indent(), ' '), tag_indent());
  }

  // Fills the collected words into lines.
  void flush() {
    if (words_.empty()) {
      flush_tag();
      return;
    }
    std::string lead;
    if (!tag_.empty() && tag_.size() < kTagIndent) {
      // A short tag shares its line with the start of the body.
      lead.assign(tag_indent(), ' ');
      lead += tag_;
      lead.append(indent_ - lead.size(), ' ');
      tag_.clear();
    } else {
      flush_tag();
      lead.assign(indent_, ' ');
    }
    fill(words_, lead, indent_);
    words_.clear();
  }

  // Adds an empty line unless the text is empty, already ends in one, or
  // ends in a heading (which the next paragraph follows directly).
  void blank_line() {
    if (out_.empty() || after_heading_) return;
    if (out_.size() >= 2 && out_[out_.size() - 1] == '\n' &&
        out_[out_.size() - 2] == '\n')
      return;
    out_ += '\n';
  }

  void paragraph() {
    flush();
    blank_line();
  }

  size_t width_;
  std::string out_;
  std::string footer_;
  std::vector<std::string> words_;
  std::string tag_;
  bool awaiting_tag_ = false;
  bool after_heading_ = false;  // nothing written since the last heading
  bool no_fill_ = false;
  size_t base_ = kSectionIndent;
  size_t indent_ = kSectionIndent;
  std::vector<size_t> base_stack_;
};

}  // namespace

std::string render_manual(std::string_view source, size_t width) {
  Renderer renderer(width);
  size_t start = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    renderer.line(source.substr(start, end - start));
    start = end + 1;
  }
  return renderer.finish();
}

std::string_view manual_source() {
  return std::string_view(reinterpret_cast<const char *>(kManualSource),
                          kManualSourceSize);
}

void write_manual(FILE *stream) {
  try {
    std::string text = render_manual(manual_source(), 79);
    fwrite(text.data(), 1, text.size(), stream);
  } catch (const std::bad_alloc &) {
    fputs("plix: out of memory\n", stderr);
  }
}

void print_manual() { write_manual(stdout); }
