/*
 * Lists the displays SDL reports as tab-separated rows on standard output, while problems go to
 * standard error so the rows stay parseable. display_name_column keeps a name from breaking the
 * row format.
 */
#include "displays.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <string>

std::string display_name_column(const char* name, int index) {
    if (!name || *name == '\0') {
        return "Display " + std::to_string(index);
    }
    std::string column(name);
    for (char& c : column) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return column;
}

int displays_probe() {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        std::fprintf(stderr, "Displays: cannot initialize SDL video: %s\n", SDL_GetError());
        return 1;
    }
    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    if (!displays) {
        std::fprintf(stderr, "Displays: cannot enumerate displays: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return 1;
    }
    if (count == 0) {
        // An empty list is not a failure: no rows are printed and the status stays 0.
        std::fputs("Displays: none\n", stderr);
    }
    const SDL_DisplayID primary = SDL_GetPrimaryDisplay();
    // Without a primary display the rows still print, each with 0 in the primary column, since
    // valid display ids are never 0.
    if (primary == 0) {
        std::fprintf(stderr, "Displays: no primary display reported: %s\n", SDL_GetError());
    }
    for (int j = 0; j < count; ++j) {
        SDL_Rect bounds;
        if (!SDL_GetDisplayBounds(displays[j], &bounds)) {
            std::fprintf(stderr, "Displays: display %d has no bounds: %s\n", j, SDL_GetError());
            // The skipped display keeps its index, so printed indices can have gaps, such as 0
            // then 2.
            continue;
        }
        const std::string name = display_name_column(SDL_GetDisplayName(displays[j]), j);
        std::printf("%d\t%s\t%d\t%d\t%d\t%d\t%d\n", j, name.c_str(), displays[j] == primary ? 1 : 0, bounds.x,
                    bounds.y, bounds.w, bounds.h);
    }
    SDL_free(displays);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 0;
}
