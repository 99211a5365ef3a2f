// What the overlay drew in its last frame, read back from Dear ImGui's own
// draw data: the lists that the overlay's renderer recorded. Per window, the
// text as lines of glyphs (each glyph found by its place in the font atlas,
// the spaces between glyphs by their advance), the pictures (quads of a
// texture other than the atlas) and the filled shapes (runs of vertices of
// one colour). Nothing here asks the overlay what it meant to draw.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace overlay_test {

struct DrawnText {
    std::string text; // UTF-8
    ImVec2 min;       // of the glyph quads
    ImVec2 max;
    ImU32 colour = 0; // the first glyph's
    float size = 0;   // the font size drawn at, px
    float Alpha() const { return static_cast<float>(colour >> IM_COL32_A_SHIFT & 0xff) / 255.0f; }
    ImVec2 Centre() const { return ImVec2((min.x + max.x) / 2.0f, (min.y + max.y) / 2.0f); }
};

struct DrawnShape {
    ImU32 colour = 0; // of its opaque vertices
    // Over its opaque vertices, and over every vertex with the anti-aliased
    // fringe: the shape's edge lies half way between.
    ImVec2 inner_min{FLT_MAX, FLT_MAX};
    ImVec2 inner_max{-FLT_MAX, -FLT_MAX};
    ImVec2 outer_min{FLT_MAX, FLT_MAX};
    ImVec2 outer_max{-FLT_MAX, -FLT_MAX};
    float Width() const { return ((inner_max.x - inner_min.x) + (outer_max.x - outer_min.x)) / 2.0f; }
    float Height() const { return ((inner_max.y - inner_min.y) + (outer_max.y - outer_min.y)) / 2.0f; }
    float Left() const { return (inner_min.x + outer_min.x) / 2.0f; }
    float Top() const { return (inner_min.y + outer_min.y) / 2.0f; }
};

struct DrawnImage {
    ImTextureID texture{};
    ImVec2 min;
    ImVec2 max;
};

struct Drawn {
    std::vector<DrawnText> texts;
    std::vector<DrawnShape> shapes;
    std::vector<DrawnImage> images;

    // The first text that reads so, or null.
    const DrawnText* Find(std::string_view text) const {
        for (const DrawnText& t : texts) {
            if (t.text == text) {
                return &t;
            }
        }
        return nullptr;
    }
    // One text reads so, or a run of texts does with a space between each
    // (a wrapped paragraph).
    bool Shows(std::string_view text) const {
        for (std::size_t first = 0; first < texts.size(); ++first) {
            std::string joined;
            for (std::size_t i = first; i < texts.size() && joined.size() < text.size(); ++i) {
                joined += (i == first ? "" : " ") + texts[i].text;
                if (joined == text) {
                    return true;
                }
            }
        }
        return false;
    }
    // The text drawn on the same line right of the one that reads `left`:
    // the value beside a label.
    const DrawnText* RightOf(std::string_view left) const {
        const DrawnText* label = Find(left);
        const DrawnText* best = nullptr;
        for (const DrawnText& t : texts) {
            if (label && &t != label && t.min.x > label->max.x && std::fabs(t.Centre().y - label->Centre().y) < 4.0f &&
                (!best || t.min.x < best->min.x)) {
                best = &t;
            }
        }
        return best;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const DrawnText& t : texts) {
            out.push_back(t.text);
        }
        return out;
    }
};

namespace picture_detail {

inline void AppendUtf8(std::string& out, unsigned codepoint) {
    if (codepoint < 0x80) {
        out += static_cast<char>(codepoint);
    } else if (codepoint < 0x800) {
        out += static_cast<char>(0xC0 | (codepoint >> 6));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codepoint >> 12));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codepoint >> 18));
        out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codepoint & 0x3F));
    }
}

struct Glyph {
    const ImFont* font;
    const ImFontGlyph* glyph;
};
using UvKey = std::tuple<float, float, float, float>;

inline std::map<UvKey, Glyph> AtlasGlyphs() {
    std::map<UvKey, Glyph> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& g : font->Glyphs) {
            if (g.Visible) {
                glyphs.emplace(UvKey{g.U0, g.V0, g.U1, g.V1}, Glyph{font, &g});
            }
        }
    }
    return glyphs;
}

// A line being read: where the next glyph's pen would stand.
struct Line {
    DrawnText text;
    const ImFont* font = nullptr;
    float top = 0;
    float next_pen = 0;
    float space = 0;
};

inline void Read(const ImDrawList& list, const std::map<UvKey, Glyph>& glyphs, Drawn& out) {
    const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    const ImDrawVert* v = list.VtxBuffer.Data;
    const ImDrawIdx* idx = list.IdxBuffer.Data;
    Line line;
    bool in_line = false;
    DrawnShape shape;
    bool in_shape = false;
    const auto end_line = [&] {
        if (in_line) {
            out.texts.push_back(line.text);
        }
        in_line = false;
    };
    const auto end_shape = [&] {
        if (in_shape && shape.inner_min.x <= shape.inner_max.x) {
            out.shapes.push_back(shape);
        }
        in_shape = false;
    };
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback) {
            continue;
        }
        const ImTextureID texture = cmd.GetTexID();
        const unsigned base = cmd.VtxOffset;
        for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount;) {
            const unsigned a = base + idx[i];
            const bool quad = i + 6 <= cmd.IdxOffset + cmd.ElemCount && base + idx[i + 1] == a + 1 &&
                              base + idx[i + 2] == a + 2 && base + idx[i + 3] == a && base + idx[i + 4] == a + 2 &&
                              base + idx[i + 5] == a + 3 && v[a].pos.y == v[a + 1].pos.y &&
                              v[a + 1].pos.x == v[a + 2].pos.x && v[a + 2].pos.y == v[a + 3].pos.y &&
                              v[a + 3].pos.x == v[a].pos.x;
            if (quad && texture != atlas) {
                end_line();
                end_shape();
                out.images.push_back({texture, v[a].pos, v[a + 2].pos});
                i += 6;
                continue;
            }
            if (quad) {
                const auto found = glyphs.find(UvKey{v[a].uv.x, v[a].uv.y, v[a + 2].uv.x, v[a + 2].uv.y});
                if (found != glyphs.end()) {
                    end_shape();
                    const ImFontGlyph& g = *found->second.glyph;
                    const ImFont* font = found->second.font;
                    const float scale = g.X1 > g.X0 ? (v[a + 2].pos.x - v[a].pos.x) / (g.X1 - g.X0)
                                                    : (v[a + 2].pos.y - v[a].pos.y) / (g.Y1 - g.Y0);
                    const float pen = v[a].pos.x - g.X0 * scale;
                    const float top = v[a].pos.y - g.Y0 * scale;
                    const float size = font->FontSize * scale;
                    bool joined = false;
                    if (in_line && line.font == font && std::fabs(line.text.size - size) < 0.01f &&
                        std::fabs(line.top - top) < 0.5f && line.text.colour == v[a].col &&
                        pen > line.next_pen - 0.5f) {
                        const float gap = pen - line.next_pen;
                        const float spaces = std::round(gap / line.space);
                        if (spaces <= 4.0f && std::fabs(gap - spaces * line.space) < 0.6f) {
                            line.text.text.append(static_cast<std::size_t>(spaces), ' ');
                            joined = true;
                        }
                    }
                    if (!joined) {
                        end_line();
                        line = {};
                        line.font = font;
                        line.top = top;
                        line.text.size = size;
                        line.text.colour = v[a].col;
                        line.text.min = v[a].pos;
                        line.text.max = v[a + 2].pos;
                        const ImFontGlyph* space = font->FindGlyphNoFallback(' ');
                        line.space = (space ? space->AdvanceX : font->FallbackAdvanceX) * scale;
                        in_line = true;
                    }
                    AppendUtf8(line.text.text, g.Codepoint);
                    line.next_pen = pen + g.AdvanceX * scale;
                    line.text.min = ImMin(line.text.min, v[a].pos);
                    line.text.max = ImMax(line.text.max, v[a + 2].pos);
                    i += 6;
                    continue;
                }
            }
            // A triangle of a filled shape; a new shape at a new colour.
            end_line();
            for (unsigned k = 0; k < 3 && i + k < cmd.IdxOffset + cmd.ElemCount; ++k) {
                const ImDrawVert& p = v[base + idx[i + k]];
                const ImU32 rgb = p.col & ~IM_COL32_A_MASK;
                const bool opaque = (p.col & IM_COL32_A_MASK) != 0;
                if (in_shape && ((shape.colour & ~IM_COL32_A_MASK) != rgb || (opaque && shape.colour != p.col))) {
                    end_shape();
                }
                if (!in_shape) {
                    shape = {};
                    shape.colour = p.col;
                    in_shape = true;
                }
                if (opaque) {
                    shape.colour = p.col;
                    shape.inner_min = ImMin(shape.inner_min, p.pos);
                    shape.inner_max = ImMax(shape.inner_max, p.pos);
                }
                shape.outer_min = ImMin(shape.outer_min, p.pos);
                shape.outer_max = ImMax(shape.outer_max, p.pos);
            }
            i += 3;
        }
    }
    end_line();
    end_shape();
}

} // namespace picture_detail

// The last frame's lists of the windows whose names begin with the prefix
// ("" every list), in drawing order.
inline Drawn DrawnBy(std::string_view window_prefix = "") {
    Drawn out;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) {
        return out;
    }
    const auto glyphs = picture_detail::AtlasGlyphs();
    for (const ImDrawList* list : data->CmdLists) {
        const std::string_view owner = list->_OwnerName ? list->_OwnerName : "";
        if (owner.substr(0, window_prefix.size()) == window_prefix) {
            picture_detail::Read(*list, glyphs, out);
        }
    }
    return out;
}

} // namespace overlay_test
