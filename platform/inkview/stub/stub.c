/*
 * A link-only libinkview.so: it lets quillgate.app be linked for the reader
 * without the firmware's library at hand. It is never shipped; on the reader
 * the firmware's own library is loaded in its place. Should it ever be
 * loaded, every operation stops the program at once rather than pretend.
 */
#include <inkview.h>

#include <stdio.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* Names the called function on standard error and then aborts, so control does not come back to
   the stub that called it. It is not declared noreturn, which is why the stubs with a result still
   carry a return statement after the call. */
static void never(const char* name)
{
    /* Standard error is not fully buffered, so the message is out before abort, which need not
       flush open streams. */
    fprintf(stderr, "libinkview.so link stub: %s called; this library must not be shipped\n", name);
    abort();
}

/* The handler is not run, since the abort comes first. Including inkview.h makes the compiler
   reject a definition whose type conflicts with its declaration there, but the quoted name is
   plain text and has to be changed by hand along with the function. */
void InkViewMain(InkEventHandler handler) { never("InkViewMain"); }
void CloseApp(void) { never("CloseApp"); }
void SetHardTimer(const char* name, InkTimerProc callback, int milliseconds) { never("SetHardTimer"); }
void ClearTimer(InkTimerProc callback) { never("ClearTimer"); }
/* The zero is not reached; it only gives a non-void function its return value. */
int ScreenWidth(void) { never("ScreenWidth"); return 0; }
int ScreenHeight(void) { never("ScreenHeight"); return 0; }
void SetPanelType(int type) { never("SetPanelType"); }
int GetPanelType(void) { never("GetPanelType"); return 0; }
void SetCanvas(InkCanvas* canvas_or_null) { never("SetCanvas"); }
void SetClip(int x, int y, int w, int h) { never("SetClip"); }
void ClearScreen(void) { never("ClearScreen"); }
void FullUpdate(void) { never("FullUpdate"); }
void FillArea(int x, int y, int w, int h, int colour) { never("FillArea"); }
void DrawRect(int x, int y, int w, int h, int colour) { never("DrawRect"); }
void DimArea(int x, int y, int w, int h, int colour) { never("DimArea"); }
void DrawBitmap(int x, int y, const InkBitmap* bitmap) { never("DrawBitmap"); }
void DrawTextRect(int x, int y, int w, int h, const char* text, int flags) { never("DrawTextRect"); }
int GetCaptionHeight(void) { never("GetCaptionHeight"); return 0; }
/* Returning the fallback gives the statement a value of the right type; as in the other stubs, the
   abort comes before it. */
int GetThemeInt(const char* key, int fallback) { never("GetThemeInt"); return fallback; }
InkBitmap* GetResource(const char* name, InkBitmap* fallback) { never("GetResource"); return fallback; }
void DrawApplicationCaption(const char* title, const InkRect* rect) { never("DrawApplicationCaption"); }
const char* iv_get_default_font(int kind) { never("iv_get_default_font"); return 0; }
InkFont* OpenFont(const char* name, int size, int mode) { never("OpenFont"); return 0; }
void SetFont(InkFont* font, int colour) { never("SetFont"); }
void CloseFont(InkFont* font) { never("CloseFont"); }
void OpenKeyboard(const char* title, char* buffer, int limit, int mode, InkKeyboardHandler handler) { never("OpenKeyboard"); }
void Message(int icon, const char* title, const char* text, int milliseconds) { never("Message"); }
/* C links by name alone, so the parameter list matters to the compiler's check against the header
   and not to the linker. */
void Dialog(int icon, const char* title, const char* text, const char* button1, const char* button2_or_null,
            InkDialogHandler handler)
{
    never("Dialog");
}
void OpenProgressbar(int icon, const char* title, const char* text, int percent, InkDialogHandler handler)
{
    never("OpenProgressbar");
}
void UpdateProgressbar(const char* text, int percent) { never("UpdateProgressbar"); }
void CloseProgressbar(void) { never("CloseProgressbar"); }
const char* GetDeviceModel(void) { never("GetDeviceModel"); return 0; }
const char* GetSoftwareVersion(void) { never("GetSoftwareVersion"); return 0; }
