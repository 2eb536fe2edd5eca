#pragma once
// Marks the declarations that libZEBAPI.so exports. Everything else in the
// library is built with hidden visibility, and the linker's version script
// keeps only QUORVIX symbols global.

#define QUORVIX_API __attribute__((visibility("default")))
