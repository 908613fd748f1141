// Writes plix's shell completion scripts from the option table, so that
// they cannot drift from what the parser accepts. Run by the build:
//
//   plix_completion bash FILE   the bash script (complete -F)
//   plix_completion zsh FILE    the zsh script (#compdef, _arguments)
//
// An option that takes an argument completes file names after it; a word
// that is no option completes as a file name or URL.

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tool_getparam.h"

namespace {

struct Completion {
  std::string word;  // "-o" or "--output"
  bool takes_argument;
};

// Every long name and the short letters, each once, in table order. A
// short letter is a one-character code; several entries may share one
// and the first reaches it.
std::vector<Completion> completions() {
  std::vector<Completion> words;
  std::set<std::string> seen;
  auto add = [&](const std::string &word, bool argument) {
    if (seen.insert(word).second) words.push_back({word, argument});
  };
  for (int i = 0; i < kOptionTableSize; i++) {
    const OptionEntry &entry = kOptionTable[i];
    if (strlen(entry.code) == 1 && entry.code[0] != '*' && entry.code[0] != '$')
      add(std::string("-") + entry.code, entry.takes_argument);
  }
  for (int i = 0; i < kOptionTableSize; i++)
    add(std::string("--") + kOptionTable[i].long_name,
        kOptionTable[i].takes_argument);
  return words;
}

void write_bash(FILE *out) {
  const std::vector<Completion> words = completions();
  fputs("# bash completion for plix, generated from its option table.\n"
        "_plix()\n{\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
        "  local prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "  COMPREPLY=()\n"
        "  case $prev in\n"
        "    ",
        out);
  bool first = true;
  for (const Completion &c : words) {
    if (!c.takes_argument) continue;
    fprintf(out, "%s%s", first ? "" : "|", c.word.c_str());
    first = false;
  }
  fputs(")\n"
        "      return 0 ;;  # the argument: file names by default\n"
        "  esac\n"
        "  if [[ $cur == -* ]]; then\n"
        "    local options='",
        out);
  first = true;
  for (const Completion &c : words) {
    fprintf(out, "%s%s", first ? "" : " ", c.word.c_str());
    first = false;
  }
  fputs("'\n"
        "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "  fi\n"
        "  return 0\n"
        "}\n"
        "complete -o default -F _plix plix\n",
        out);
}

void write_zsh(FILE *out) {
  fputs("#compdef plix\n"
        "# zsh completion for plix, generated from its option table.\n"
        "_arguments -S \\\n",
        out);
  for (const Completion &c : completions()) {
    if (c.takes_argument)
      fprintf(out, "  '%s:argument:_files' \\\n", c.word.c_str());
    else
      fprintf(out, "  '%s' \\\n", c.word.c_str());
  }
  fputs("  '*:URL or file:_files'\n", out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "bash") && strcmp(argv[1], "zsh"))) {
    fprintf(stderr, "usage: plix_completion bash|zsh FILE\n");
    return 2;
  }
  FILE *out = fopen(argv[2], "w");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  if (!strcmp(argv[1], "bash"))
    write_bash(out);
  else
    write_zsh(out);
  if (fclose(out)) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
