// The contents of the stand-in model's two weight files and the marks its
// passes leave in the scratch buffer: read by the generator that writes the
// files (C++) and by the passes that check them (GLSL), so only the
// preprocessor's common ground is used here.
#ifndef KW_FSR4_STANDIN_PATTERN_H
#define KW_FSR4_STANDIN_PATTERN_H

// Word i of the initializers (89,216 bytes, 22,304 words).
#define KW_FSR4_INITIALIZER_WORD(i) ((i) * 0x9E3779B1u + 0x494E4954u)
#define KW_FSR4_INITIALIZER_WORDS 22304u
// Word i of the pre-pass weights (1,024 bytes, 256 words).
#define KW_FSR4_WEIGHT_WORD(i) ((i) * 0x85EBCA77u + 0x57475453u)
#define KW_FSR4_WEIGHT_WORDS 256u

// Scratch words 0 to 13 hold one mark per pass in the order they run: 0 the
// pre pass, 1 to 12 the model passes, 13 the post pass. Bit 0: the pass's
// inputs were as expected; bit 1: the mark before it was complete (the pre
// pass, first in the frame, always sets it). A frame that ran every pass
// in order with sound weights leaves KW_FSR4_MARK(n, 3) in every word.
#define KW_FSR4_MARK(n, flags) (0xF4A00000u | ((n) << 8) | (flags))
#define KW_FSR4_MARK_COUNT 14u
// The model passes move a band of words between two regions after the
// header: region r starts at KW_FSR4_BAND_START + r * ((words - start) / 2).
#define KW_FSR4_BAND_START 64u

#endif
