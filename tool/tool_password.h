#ifndef PLIX_TOOL_PASSWORD_H
#define PLIX_TOOL_PASSWORD_H
// Password prompting for -u and -U when the user text holds no password:
// the prompt goes to standard error and the password is read from the
// terminal with echo turned off. Called by the option parser; the user
// field stays the ToolConfig's.

#include <cstddef>

// Reads one line from the terminal with echo off into buffer (size bytes,
// the line feed replaced by the terminating zero; an empty text when
// nothing was read), after writing prompt to standard error.
void read_password(const char *prompt, char *buffer, size_t size);

// A reader with read_password's contract; tests substitute their own.
using PasswordReader = void (*)(const char *prompt, char *buffer,
                                size_t size);

// Completes *user_field ("user" with no ":") with ":" and a typed password,
// asking with "Enter <kind> password for user '<user>':". Does nothing
// when the text already holds a ":" or when standard input is not a
// terminal (checked only when reader is the real read_password); leaves
// the field unchanged when memory runs out.
void prompt_password(const char *kind, char **user_field,
                     PasswordReader reader = read_password);

#endif  // PLIX_TOOL_PASSWORD_H
