# The program's identity, written down once. The application context is compiled from it
# (app_identity.h), and so are the desktop entry, the package and the Windows resources.
set(TOLVAN_PRODUCT_NAME "Tolvan")
set(TOLVAN_VERSION "0.1.0")
# The day this version was released; the AppStream metadata names it beside the version.
set(TOLVAN_RELEASE_DATE "2026-12-17")
set(TOLVAN_IDENTIFIER "app.corvane.tolvan-vdl")
set(TOLVAN_PACKAGE_NAME "tolvan-vdl")
set(TOLVAN_DESCRIPTION "A tolvan desktop video downloader powered by yt-dlp")
set(TOLVAN_AUTHORS "The Tolvan contributors")
set(TOLVAN_COMPANY "corvane")
