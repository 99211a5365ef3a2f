/* A game that imports the 26 media-player functions and calls each once;
   only its imports matter (the binding check ends before it runs). */
#define IMPORTS(X)                                                                                  \
    X(sceAvPlayerAddSource) X(sceAvPlayerAddSourceEx) X(sceAvPlayerChangeStream) X(sceAvPlayerClose) \
    X(sceAvPlayerCurrentTime) X(sceAvPlayerDisableStream) X(sceAvPlayerEnableStream)                 \
    X(sceAvPlayerGetAudioData) X(sceAvPlayerGetStreamInfo) X(sceAvPlayerGetVideoData)                 \
    X(sceAvPlayerGetVideoDataEx) X(sceAvPlayerInit) X(sceAvPlayerInitEx) X(sceAvPlayerIsActive)       \
    X(sceAvPlayerJumpToTime) X(sceAvPlayerPause) X(sceAvPlayerPostInit) X(sceAvPlayerResume)          \
    X(sceAvPlayerSetAvSyncMode) X(sceAvPlayerSetLogCallback) X(sceAvPlayerSetLooping)                 \
    X(sceAvPlayerSetTrickSpeed) X(sceAvPlayerStart) X(sceAvPlayerStop) X(sceAvPlayerStreamCount)      \
    X(sceAvPlayerVprintf)

/* The real signatures do not matter here: a declaration and a call are enough to leave an
   undefined symbol with the right name. */
#define DECLARE(name) extern long name(void);
IMPORTS(DECLARE)

__attribute__((used)) const unsigned long game_procparam[8] = {64};
/* The binding test's manifest names this function, game_procparam and game_start, so the names
   must stay in step with it. */
__attribute__((used)) int game_module_start(void) { return 0; }

/* The leading plus chains the calls into one expression, 0 +a() +b() and so on, which makes
   game_start refer to each import. */
#define CALL(name) +name()
__attribute__((used)) long game_start(void) { return 0 IMPORTS(CALL); }
