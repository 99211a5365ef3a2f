// The stand-in replay's initializer file and the marks its passes leave in
// the scratch buffer: read by the generator that writes the file (C++) and
// by the passes that check it (GLSL), so only the preprocessor's common
// ground is used here.
#ifndef KW_FSR411_STANDIN_PATTERN_H
#define KW_FSR411_STANDIN_PATTERN_H

// Word i of initializer.bin (131,072 bytes, 32,768 words).
#define KW_FSR411_INITIALIZER_WORD(i) ((i) * 0x9E3779B1u + 0x31313446u)
#define KW_FSR411_INITIALIZER_WORDS 32768u

// Scratch word i holds the mark of pass i (2 to 26, the band passes); the
// pre pass opens the frame's chain in word 1. Bit 0: the pass found the
// initializers and tensor sizes as expected; bit 1: the mark before it was
// complete. A frame that ran every band pass in order leaves
// KW_FSR411_MARK(i, 3) in words 2 to 26.
#define KW_FSR411_MARK(i, flags) (0xF4110000u | ((i) << 8) | (flags))
#define KW_FSR411_FIRST_BAND_PASS 2u
#define KW_FSR411_LAST_BAND_PASS 26u

// The band passes move KW_FSR411_BAND_WORDS words between two regions:
// region r starts at KW_FSR411_BAND_START + r * KW_FSR411_BAND_WORDS. The
// first band pass fills region 1 from the initializers; pass t after it
// adds initializer word (j + t) to word j on its way to the other region.
#define KW_FSR411_BAND_START 64u
#define KW_FSR411_BAND_WORDS 1024u

#endif
