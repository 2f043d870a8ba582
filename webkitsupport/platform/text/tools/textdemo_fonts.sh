#!/usr/bin/env bash
# textdemo_fonts.sh ROOT: fills ROOT/sys/font with Debian's fonts under the system's file names:
# the DejaVu faces as the FernAlpha families (oblique, italic and condensed faces from
# fonts-dejavu-extra), DejaVu Sans as FernSemitic.ttf, and Garuda (Thai), Lohit Devanagari and
# Droid Sans Fallback (Hangul, Han) as files the system does not know by name.
set -euo pipefail
root=$1
dejavu=/usr/share/fonts/truetype/dejavu
fonts=$root/sys/font
mkdir -p "$fonts"
while read -r name file; do
  cp "$dejavu/$file" "$fonts/$name"
done <<'TABLE'
FernAlphaSans DejaVuSans.ttf
FernAlphaSansBold DejaVuSans-Bold.ttf
FernAlphaSansItalic DejaVuSans-Oblique.ttf
FernAlphaSerif DejaVuSerif.ttf
FernAlphaSerifBold DejaVuSerif-Bold.ttf
FernAlphaSerifItalic DejaVuSerif-Italic.ttf
FernAlphaSansMono DejaVuSansMono.ttf
FernAlphaSansMonoBold DejaVuSansMono-Bold.ttf
FernAlphaSansMonoItalic DejaVuSansMono-Oblique.ttf
FernAlphaSansCondensed DejaVuSansCondensed.ttf
FernAlphaSansCondensedBold DejaVuSansCondensed-Bold.ttf
FernAlphaSansCondensedItalic DejaVuSansCondensed-Oblique.ttf
FernSemitic.ttf DejaVuSans.ttf
TABLE
cp /usr/share/fonts/truetype/tlwg/Garuda.ttf "$fonts/Garuda.ttf"
cp /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf "$fonts/Lohit-Devanagari.ttf"
# The package's DroidSansFallback.ttf has Hangul; its DroidSansFallbackFull.ttf has not.
cp /usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf "$fonts/DroidSansFallback.ttf"
