// The texts the dialogs supply themselves, in English or Portuguese.
#pragma once

#include "types.h"

// Builds the dialogs' own wording from one table, where a row holds an identifier, its English
// text and its Portuguese text. The enum below expands the table with a macro that keeps just the
// identifier, so the identifiers and both languages stay in step. Callers pass an identifier to
// save_text and get back a C string.
#define KW_DIALOG_TEXTS(X)                                                                   \
    X(kTextOk, "OK", "OK")                                                                   \
    X(kTextYes, "Yes", "Sim")                                                                \
    X(kTextNo, "No", "N\u00e3o")                                                             \
    X(kTextCancel, "Cancel", "Cancelar")                                                     \
    X(kTextNewSave, "New save", "Novo save")                                                 \
    X(kTextSaveGame, "Save game", "Salvar jogo")                                             \
    X(kTextLoadGame, "Load game", "Carregar jogo")                                           \
    X(kTextDeleteSave, "Delete save", "Excluir save")                                        \
    X(kTextOverwriteQuestion, "Overwrite this save?", "Sobrescrever este save?")             \
    X(kTextOverwrite, "Overwrite", "Sobrescrever")                                           \
    X(kTextPreviewUnavailable, "Preview unavailable", "Pr\u00e9via indispon\u00edvel")       \
    X(kTextDetailUnavailable, "Difficulty / play time unavailable",                          \
      "Dificuldade / tempo de jogo indispon\u00edveis")                                      \
    X(kTextLocationUnavailable, "Location unavailable", "Local indispon\u00edvel")           \
    X(kTextDateUnavailable, "Date unavailable", "Data indispon\u00edvel")

enum dialog_text : u32 {
// Drops both texts and leaves the identifier with a comma, so a constant's value is its row's
// position: kTextOk is 0, kTextYes 1, kTextNo 2. Inserting or moving a row renumbers the ones
// after it.
#define KW_DIALOG_TEXT_ID(id, english, portuguese) id,
    KW_DIALOG_TEXTS(KW_DIALOG_TEXT_ID)
#undef KW_DIALOG_TEXT_ID
};

// Portuguese when KW_UI_LANGUAGE begins with "pt", or when it is unset or
// empty and KW_LANGUAGE is 7 or 17; read at each call.
bool dialogs_portuguese();
const char* save_text(dialog_text text);
