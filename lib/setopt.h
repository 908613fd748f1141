#ifndef PLIX_LIB_SETOPT_H
#define PLIX_LIB_SETOPT_H
// The option store: defaults of a new handle, storing one option, and
// copying or freeing the owned texts of an option block.

#include <cstdarg>
#include <cstddef>

#include "plix/plix.h"

struct EasyHandle;
struct UserDefined;

// One option argument; the option id's range says which member is valid.
union OptionArg {
  long number;
  void* pointer;
  void (*function)();
  plix_off_t offset;
};

// Reads the argument of option id from a va_list, as its range says.
OptionArg Plix_option_arg(int id, va_list args);

// Stores one option. Unrecognised ids give PLIXE_INIT_FAILED.
PLIXcode Plix_setopt(EasyHandle* data, int id, OptionArg arg);

// Sets the defaults of a new handle.
PLIXcode Plix_init_userdefined(UserDefined* set);

// Copies the whole option block of src into dst and gives dst its own
// copies of the texts; PLIXE_NO_MEMORY when a copy fails (the texts copied
// so far stay and are dst's).
PLIXcode Plix_dupset(EasyHandle* dst, const EasyHandle* src);

// Frees the owned texts of the option block.
void Plix_freeset(EasyHandle* data);

// The default write and read functions: fwrite and fread on the stream
// given as their user data.
std::size_t Plix_default_fwrite(char* data, std::size_t size,
                                std::size_t count, void* stream);
std::size_t Plix_default_fread(char* buffer, std::size_t size,
                               std::size_t count, void* stream);

// Replaces a text slot with a copy of text (null unsets).
PLIXcode Plix_setstropt(char** slot, const char* text);

#endif  // PLIX_LIB_SETOPT_H
