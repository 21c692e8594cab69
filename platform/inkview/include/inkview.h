/*
 * The reader platform as Quillgate's reader application uses it: the event
 * loop, timers, the screen and drawing, caption and theme resources, fonts,
 * the on-screen keyboard, messages, dialogs, the progress bar and the device
 * texts. On a reader these come from the firmware's libinkview.so; on a
 * desktop from our emulator of the same name, so one application binary runs
 * against either.
 *
 * Colours are 0xRRGGBB; coordinates and sizes are screen pixels.
 */
#ifndef QUILLGATE_INKVIEW_H
#define QUILLGATE_INKVIEW_H

#include <stdint.h>

#if defined(__GNUC__)
#define INK_API __attribute__((visibility("default")))
#else
#define INK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Events handed to the application's event handler. */
enum {
    INK_EVENT_INIT = 21,         /* once, first */
    INK_EVENT_EXIT = 22,         /* once, last: the application is closing */
    INK_EVENT_SHOW = 23,         /* the application is on screen */
    INK_EVENT_HIDE = 24,         /* something covers the application */
    INK_EVENT_KEY_PRESS = 25,    /* parameter 1: key code */
    INK_EVENT_POINTER_UP = 29,   /* parameters: x, y */
    INK_EVENT_ORIENTATION = 32,  /* the screen size changed */
    INK_EVENT_REACTIVATE = 36,   /* shown again after a system screen */
    INK_EVENT_ACTIVATE = 38,     /* shown again after another application */
    INK_EVENT_REPAINT = 43,      /* the screen needs drawing again */
    INK_EVENT_FOREGROUND = 151,  /* the application became the active one */
    INK_EVENT_BACKGROUND = 152   /* another application became active */
};

/* Key codes follow the Linux input codes. */
enum { INK_KEY_BACK = 158 };

/* Icons of Message, Dialog and the progress bar. */
enum { INK_ICON_INFORMATION = 1, INK_ICON_ERROR = 3 };

/* On-screen keyboard modes. */
enum { INK_KEYBOARD_TEXT = 0, INK_KEYBOARD_DIGITS = 4, INK_KEYBOARD_PASSWORD = 256 };

/* DrawTextRect flags: left aligned from the top, words wrapped inside the box,
 * line breaks kept. */
enum { INK_TEXT_LEFT = 1 };

/* Alignment of the caption's title: centred across and down its rectangle. */
enum { INK_CAPTION_CENTERED = 34 };

/* Callback shapes. Dialog and progress-bar buttons are numbered from 1. */
typedef int (*InkEventHandler)(int event, int parameter1, int parameter2);
typedef void (*InkTimerProc)(void);
typedef void (*InkKeyboardHandler)(char* text_or_null);
typedef void (*InkDialogHandler)(int button);

typedef struct InkFont InkFont;
typedef struct InkCanvas InkCanvas;

/* A bitmap: the header, then its pixels in the same block, as the
 * firmware lays out its own, so that a bitmap the application makes can be
 * handed to the firmware. Our bitmaps are 8-bit grey levels (0 black, 255
 * white), scanline bytes per row. */
typedef struct InkBitmap {
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint16_t scanline;
    uint8_t data[];
} InkBitmap;

/* A rectangle with the alignment of what is drawn into it. */
typedef struct InkRect {
    int x;
    int y;
    int w;
    int h;
    int flags;
} InkRect;

/* Event loop. InkViewMain returns once the application has closed. */
INK_API void InkViewMain(InkEventHandler handler);
INK_API void CloseApp(void);

/* One-shot timers, one per callback; setting a pending one again replaces it. */
INK_API void SetHardTimer(const char* name, InkTimerProc callback, int milliseconds);
INK_API void ClearTimer(InkTimerProc callback);

/* Screen. Only FullUpdate makes what was drawn visible. */
INK_API int ScreenWidth(void);
INK_API int ScreenHeight(void);
INK_API void SetPanelType(int type);
INK_API int GetPanelType(void);
INK_API void SetCanvas(InkCanvas* canvas_or_null);
INK_API void SetClip(int x, int y, int w, int h);
INK_API void ClearScreen(void);
INK_API void FullUpdate(void);

/* Drawing. */
INK_API void FillArea(int x, int y, int w, int h, int colour);
INK_API void DrawRect(int x, int y, int w, int h, int colour);
INK_API void DimArea(int x, int y, int w, int h, int colour);
INK_API void DrawBitmap(int x, int y, const InkBitmap* bitmap);
INK_API void DrawTextRect(int x, int y, int w, int h, const char* text, int flags);

/* Caption and theme. GetResource returns a bitmap the caller owns: one
 * block, released with free(); fallback is returned as it is when the theme
 * has no such resource. */
INK_API int GetCaptionHeight(void);
INK_API int GetThemeInt(const char* key, int fallback);
INK_API InkBitmap* GetResource(const char* name, InkBitmap* fallback);
INK_API void DrawApplicationCaption(const char* title, const InkRect* rect);

/* Fonts. */
INK_API const char* iv_get_default_font(int kind);
INK_API InkFont* OpenFont(const char* name, int size, int mode);
INK_API void SetFont(InkFont* font, int colour);
INK_API void CloseFont(InkFont* font);

/* On-screen keyboard. The user may type up to limit bytes; buffer must hold
 * limit + 1. The handler gets the buffer when the user confirms, NULL when
 * the user cancels, and may open the keyboard again. */
INK_API void OpenKeyboard(const char* title, char* buffer, int limit, int mode, InkKeyboardHandler handler);

/* Messages, dialogs and the progress bar. None of them blocks: timers keep
 * running while they are open. */
INK_API void Message(int icon, const char* title, const char* text, int milliseconds);
INK_API void Dialog(int icon, const char* title, const char* text, const char* button1,
                    const char* button2_or_null, InkDialogHandler handler);
INK_API void OpenProgressbar(int icon, const char* title, const char* text, int percent, InkDialogHandler handler);
INK_API void UpdateProgressbar(const char* text, int percent);
INK_API void CloseProgressbar(void);

/* Device. */
INK_API const char* GetDeviceModel(void);
INK_API const char* GetSoftwareVersion(void);

#ifdef __cplusplus
}
#endif

#endif
