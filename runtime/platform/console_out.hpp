// Writing text to standard output.
//
// Text comes as (start, byte length, unit) with 1-, 2- or 4-byte characters. On a terminal,
// 1- and 2-byte text goes through the escape-sequence writer, which carries out the console's
// own control sequences (translated for the terminal by console_vt); 4-byte text and all
// redirected output are written as UTF-8 with every sequence passed through unchanged.
// Lines end with a single LF everywhere.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::platform {

// Standard output, and whether it is a terminal (true until console_init_output runs).
extern int stdout_fd;
extern bool console_output;

// Decides between the terminal and the redirected writers.
void console_init_output();

// Writes all n bytes of standard output's text, resuming after partial and interrupted writes;
// a write the system refuses ends the process (runtime::output_refused).
void write_all(int fd, const void* data, size_t n);

// 1- and 2-byte text: the terminal or the redirected writer, by console_output.
void write_text(const void* start, size_t bytes, int unit, bool line_end);
void print_latin1(const void* start, size_t bytes);
void print_line_latin1(const void* start, size_t bytes);
void print_ucs2(const void* start, size_t bytes);
void print_line_ucs2(const void* start, size_t bytes);
void print_ucs4(const void* start, size_t bytes);
void print_line_ucs4(const void* start, size_t bytes);

// Each character (byte, 16-bit unit or 32-bit code point) as UTF-8; no sequence is
// interpreted. Partial writes and interrupted writes are resumed.
void write_utf8(const void* start, size_t bytes, int unit, bool line_end);

// The terminal writer: carries out the control sequences in 1- and 2-byte text.
void console_write_escaped(const void* start, size_t bytes, int unit, bool line_end);

// Parses the sequence starting at the ESC at `esc` without reading at or past `end`, carries it
// out, and answers the bytes it occupies; 0 when ESC is not followed by "[" (nothing consumed).
// A sequence cut off by the end of the text is consumed up to the end and has no effect.
size_t console_ansi_escape(const void* esc, const void* end, int unit);

// Low-level writers of the runtime's typed printing; each also notifies the c-string printers.
void print_cstring(const char* text);
void print_integer(int32_t n);     // "%i"
void print_hex_byte(uint8_t b);    // "%02X"
void print_hex(uint32_t n);        // "%08X"
void print_float(double d);        // "%.16g"
void print_float32(float f);       // "%.7g"

// Console attribute words: foreground in bits 0-3 (1 blue, 2 green, 4 red, 8 intensity),
// background in bits 4-7, 0x4000 reverse video, 0x8000 underscore.
extern uint16_t console_default_attributes;
void console_save_attributes();
uint16_t console_sgr(uint16_t attribute, uint32_t code);
void console_set_attribute(uint16_t attribute);

// Erase modes: 0 the cursor's line and below, 1 the lines above it, 2 everything (cursor home),
// 3 the cursor's line (cursor to its start), 4 from the cursor to the line end, 5 from the line
// start up to the cursor (cursor to the line start).
void console_erase(int mode);

}  // namespace zem::platform
