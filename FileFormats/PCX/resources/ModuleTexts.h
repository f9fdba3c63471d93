/* Texts and figures the module states about itself in more than one place:
   the generated resources, the resource script and the About box helpers.
   Plain macros only, so the resource compiler's preprocessor can read it. */
#ifndef PCX_MODULE_TEXTS_H
#define PCX_MODULE_TEXTS_H

#define PCX_VERSION_MAJOR 1
#define PCX_VERSION_MINOR 0
#define PCX_VERSION_PATCH 0
#define PCX_VERSION_BUILD 0
#define PCX_VERSION_TEXT "1.0.0.0"

/* Single-byte mark-up and UTF-16 templates must show the same line, so ASCII. */
#define PCX_LEGAL_TEXT "(c) 2026 The PCX plug-in authors"
#define PCX_MAKER_TEXT "The PCX plug-in authors"

#define PCX_HOST_PRODUCT_TEXT "Tarsel"
#define PCX_DESCRIPTION_TEXT "PCX file format plug-in for Tarsel"
#define PCX_INTERNAL_NAME_TEXT "PCX"

/* The About box as the host's mark-up words it. */
#define PCX_ABOUT_TITLE_TEXT "About PCX File Format"
#define PCX_ABOUT_NAME_TEXT "PCX File Format"
#define PCX_ABOUT_MARKUP_LINE3_TEXT "A plug-in image format module that reads"
#define PCX_ABOUT_MARKUP_LINE4_TEXT "and writes images in PCX format."

/* The About box as the standard dialog template words it. */
#define PCX_ABOUT_LINE1_TEXT "PCX Format"
#define PCX_ABOUT_LINE2_TEXT PCX_LEGAL_TEXT
#define PCX_ABOUT_LINE3_TEXT PCX_VERSION_TEXT
#define PCX_ABOUT_LINE4_TEXT "A plug-in image format module that reads and writes"
#define PCX_ABOUT_LINE5_TEXT "images in PCX format."

#endif
