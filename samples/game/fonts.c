/* The font scenario (SCENARIO_FONT, game.h): the game opens the console's
   system font set, draws "Hi!" into an 8-bit surface and a glyph across the
   right edge of a 32-bit one, checks what it can of the pixels itself, and
   prints each glyph's rectangle, advance and pixel sum for the host to
   compare with FreeType's own rendering. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_FONT
/* These are compared with results cast to uint32_t: the calls return int, and codes with the top
   bit set come back negative. */
#define FONT_NO_SYSTEM_FONT 0x80460036u
#define FONT_NO_CODE 0x80460041u
#define FONT_BAD_ARGUMENT 0x80460002u
#define FONT_BAD_SURFACE 0x80460050u
/* The first pages are never mapped. */
#define NOWHERE ((void*)(uintptr_t)0x2000)
#define SYSTEM_SET 0x18070000u
/* Non-zero, so a pixel the renderer wrote as empty (0) differs from one it never wrote, and below
   0xF0, so the fill can't count as a covered pixel in draw_line. */
#define UNTOUCHED 0x5A
#define LINE_WIDTH 96
#define LINE_HEIGHT 32
#define EDGE_WIDTH 24
#define PIXELS 20.0f

/* One byte per pixel, so LINE_WIDTH serves as both the width and the bytes per row. */
static uint8_t line_pixels[LINE_HEIGHT][LINE_WIDTH];
static uint32_t edge_pixels[LINE_HEIGHT][EDGE_WIDTH];

/* Copies text without its terminator and returns the index after it, so calls chain; the caller
   leaves room and ends the string itself. */
static size_t put_text(char* line, size_t at, const char* text) {
    while (*text) {
        line[at++] = *text++;
    }
    return at;
}

/* Leading zeros are dropped but one digit always stays: 0 gives " 0x0", 0x1a0 gives " 0x1a0". The
   limit of 8 digits keeps the shift below 32. */
static size_t put_hex(char* line, size_t at, uint32_t value) {
    at = put_text(line, at, " 0x");
    int digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
        line[at++] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
    }
    return at;
}

/* "sample: glyph <c> rect x y w h advance a sum s", all in hex. */
static void say_glyph(char c, const struct sample_font_result* r, uint32_t sum) {
    /* The longest line takes 100 bytes with its newline and terminator, as each of the six numbers
       needs at most 11. */
    char line[128];
    size_t at = put_text(line, 0, "sample: glyph ");
    line[at++] = c;
    at = put_text(line, at, " rect");
    at = put_hex(line, at, r->x);
    at = put_hex(line, at, r->y);
    at = put_hex(line, at, r->width);
    at = put_hex(line, at, r->height);
    at = put_text(line, at, " advance");
    /* The cast drops the fraction, so the host sees whole pixels only. */
    at = put_hex(line, at, (uint32_t)r->advance);
    at = put_text(line, at, " sum");
    at = put_hex(line, at, sum);
    line[at++] = '\n';
    line[at] = '\0';
    sample_say(line);
}

static int inside(const struct sample_font_result* r, uint32_t x, uint32_t y) {
    /* Right and bottom edges are exclusive: x 2 with width 3 covers columns 2, 3 and 4. */
    return x >= r->x && x < r->x + r->width && y >= r->y && y < r->y + r->height;
}

/* Draws the three glyphs side by side, checking each as it lands, then uses the three saved
   rectangles to check the rest of the surface. */
static int draw_line(uint64_t font) {
    static const char kText[] = "Hi!";
    struct sample_font_surface surface;
    memset(line_pixels, UNTOUCHED, sizeof line_pixels);
    sceFontRenderSurfaceInit(&surface, line_pixels, LINE_WIDTH, 1, LINE_WIDTH, LINE_HEIGHT);
    struct sample_font_metrics metrics;
    struct sample_font_result results[3];
    /* Code 0 must be refused. results[0] is only borrowed here; the loop below fills it again for
       the H. */
    int r = sceFontRenderCharGlyphImage(font, 0, &surface, 0, 0, &metrics, &results[0]);
    EXPECT((uint32_t)r == FONT_NO_CODE, "code point 0", (uint32_t)r);

    float pen = 2.0f;
    for (int i = 0; i < 3; ++i) {
        struct sample_font_result* g = &results[i];
        /* The uint8_t cast keeps a char from being sign-extended into the 32-bit code point. */
        r = sceFontRenderCharGlyphImage(font, (uint8_t)kText[i], &surface, pen, 1.0f, &metrics, g);
        EXPECT(r == 0, "draw", (uint32_t)r);
        EXPECT(g->width > 0 && g->height > 0 && g->pixel_bytes == 1 && g->row_bytes == LINE_WIDTH, "glyph rect",
               g->width);
        EXPECT(g->first_pixel == &line_pixels[g->y][g->x], "first pixel", (uint64_t)(uintptr_t)g->first_pixel);
        /* The result's advance may be rounded up from the metrics' one, but by less than a pixel:
           for 11.3, a value of 12 passes and 12.3 does not. */
        EXPECT(g->advance >= metrics.advance && g->advance < metrics.advance + 1.0f, "advance",
               (uint32_t)g->advance);
        uint32_t sum = 0, full = 0;
        for (uint32_t y = g->y; y < g->y + g->height; ++y) {
            for (uint32_t x = g->x; x < g->x + g->width; ++x) {
                sum += line_pixels[y][x];
                /* The comparison adds 1 for each nearly or fully covered pixel, so a rectangle
                   holding only faint coverage fails below. */
                full += line_pixels[y][x] >= 0xF0;
            }
        }
        EXPECT(full > 0, "covered pixels", sum);
        say_glyph(kText[i], g, sum);
        /* The pen moves by the result's advance, not the metrics' one, so any rounding carries
           into the next glyph's position. */
        pen += g->advance;
    }
    /* Between the H's stems its top row is empty; nothing outside the rectangles was touched. */
    const struct sample_font_result* h = &results[0];
    /* Expecting 0 rather than UNTOUCHED also shows that the renderer writes the empty pixels
       inside a rectangle. */
    EXPECT(line_pixels[h->y][h->x + h->width / 2] == 0, "H gap", line_pixels[h->y][h->x + h->width / 2]);
    for (uint32_t y = 0; y < LINE_HEIGHT; ++y) {
        for (uint32_t x = 0; x < LINE_WIDTH; ++x) {
            if (!inside(&results[0], x, y) && !inside(&results[1], x, y) && !inside(&results[2], x, y)) {
                /* The printed value is the pixel's index in the surface: row 2, column 5 gives 2 *
                   96 + 5 = 197, or 0xc5. */
                EXPECT(line_pixels[y][x] == UNTOUCHED, "pixel outside the glyphs", y * LINE_WIDTH + x);
            }
        }
    }
    /* Taking off the starting 2 leaves the sum of the three advances. */
    sample_say_hex("sample: line advance ", (uint64_t)(pen - 2.0f));
    return 0;
}

/* A W at the right edge of a 32-bit surface ends at its width; every pixel holds its coverage in all four bytes. */
static int draw_edge(uint64_t font) {
    struct sample_font_surface surface;
    memset(edge_pixels, UNTOUCHED, sizeof edge_pixels);
    sceFontRenderSurfaceInit(&surface, edge_pixels, EDGE_WIDTH * 4, 4, EDGE_WIDTH, LINE_HEIGHT);
    struct sample_font_metrics metrics;
    struct sample_font_result g;
    /* Starting at 14 leaves 24 - 14 = 10 columns, too few for a W at a scale of 20 pixels. */
    const int r = sceFontRenderCharGlyphImage(font, 'W', &surface, 14.0f, 1.0f, &metrics, &g);
    EXPECT(r == 0, "draw at the edge", (uint32_t)r);
    /* The result holds the clipped rectangle while the metrics keep the glyph's full width, so the
       latter must be larger. */
    EXPECT(g.x + g.width == EDGE_WIDTH && metrics.width > (float)g.width, "clipped at the width", g.width);
    uint32_t sum = 0;
    for (uint32_t y = g.y; y < g.y + g.height; ++y) {
        for (uint32_t x = g.x; x < g.x + g.width; ++x) {
            const uint32_t v = edge_pixels[y][x];
            /* Multiplying the low byte by 0x01010101 repeats it in all four: 0x80 gives
               0x80808080. */
            EXPECT(v == (v & 0xFF) * 0x01010101u, "four equal bytes", v);
            /* Only one byte per pixel is added, which keeps this sum on the same scale as the
               8-bit one. */
            sum += v & 0xFF;
        }
    }
    say_glyph('W', &g, sum);
    return 0;
}

/* A surface over nothing and records into nothing are refused, not written. */
static int refuse_bad_pointers(uint64_t font) {
    struct sample_font_surface surface;
    struct sample_font_metrics metrics;
    struct sample_font_result g;
    sceFontRenderSurfaceInit(&surface, NOWHERE, 64, 1, 64, 64);
    int r = sceFontRenderCharGlyphImage(font, 'H', &surface, 0, 0, &metrics, &g);
    EXPECT((uint32_t)r == FONT_BAD_SURFACE, "surface over nothing", (uint32_t)r);
    /* A good surface again, so that each call below has just one bad pointer and its error can
       come only from that. */
    sceFontRenderSurfaceInit(&surface, line_pixels, LINE_WIDTH, 1, LINE_WIDTH, LINE_HEIGHT);
    r = sceFontRenderCharGlyphImage(font, 'H', &surface, 0, 0, NOWHERE, &g);
    EXPECT((uint32_t)r == FONT_BAD_ARGUMENT, "metrics into nothing", (uint32_t)r);
    r = sceFontRenderCharGlyphImage(font, 'H', &surface, 0, 0, &metrics, NOWHERE);
    EXPECT((uint32_t)r == FONT_BAD_ARGUMENT, "result into nothing", (uint32_t)r);
    sample_say("sample: bad font pointers refused\n");
    return 0;
}

int scenario_font(void) {
    /* Static storage keeps both blocks valid for as long as the library and renderer made from
       them exist. */
    static uint8_t memory[64];
    static uint8_t heap[4096];
    uint64_t library = 0, renderer = 0, font = 0;
    int r = sceFontMemoryInit(memory, heap, sizeof heap, 0, 0, 0, 0);
    EXPECT(r == 0, "memory init", (uint32_t)r);
    r = sceFontCreateLibraryWithEdition(memory, sceFontSelectLibraryFt(0), 0, &library);
    EXPECT(r == 0 && library != 0, "create library", (uint32_t)r);
    r = sceFontCreateRendererWithEdition(memory, sceFontSelectRendererFt(0), 0, &renderer);
    EXPECT(r == 0 && renderer != 0, "create renderer", (uint32_t)r);
    EXPECT(sceFontSupportSystemFonts(library) == 0, "system fonts", library);
    r = sceFontOpenFontSet(library, SYSTEM_SET, 0, 0, &font);
    /* A console without the font set is no failure: the text checks are skipped, but the renderer
       and library are still destroyed and checked. */
    if ((uint32_t)r == FONT_NO_SYSTEM_FONT) {
        sample_say("sample: no system font, no text\n");
    } else {
        EXPECT(r == 0, "open system set", (uint32_t)r);
        EXPECT(sceFontBindRenderer(font, renderer) == 0, "bind renderer", font);
        EXPECT(sceFontSetupRenderScalePixel(font, PIXELS, PIXELS) == 0, "scale", font);
        /* Weights of 4 and more are taken as 1: the text stays regular. */
        EXPECT(sceFontSetupRenderEffectWeight(font, 1.0f, 4.0f, 7) == 0, "weight", font);
        struct sample_font_layout layout;
        r = sceFontGetHorizontalLayout(font, &layout);
        EXPECT(r == 0 && layout.ascender > 0 && layout.line_height > layout.ascender, "layout", (uint32_t)r);
        sample_say_hex("sample: ascender ", (uint64_t)layout.ascender);
        int failed = draw_line(font);
        /* Each step runs only if those before it returned 0, so the first failure is the one
           returned. */
        failed = failed ? failed : draw_edge(font);
        failed = failed ? failed : refuse_bad_pointers(font);
        if (failed) {
            return failed;
        }
        EXPECT(sceFontCloseFont(font) == 0, "close font", font);
    }
    /* Destroying takes the handle's address because it must also clear it; && makes the call
       happen before the handle is read. */
    EXPECT(sceFontDestroyRenderer(&renderer) == 0 && renderer == 0, "destroy renderer", renderer);
    EXPECT(sceFontDestroyLibrary(&library) == 0 && library == 0, "destroy library", library);
    return 0;
}
#endif
