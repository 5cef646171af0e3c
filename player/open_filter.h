// What the open dialog offers: the formats the program plays, then every file,
// in the dialog's filter syntax (description|patterns pairs, patterns split by
// ';'). Kept apart from the window so that the toolkit's tests can check the
// very filter the program passes.
#pragma once

inline constexpr char OpenDialogFilter[] =
    "Playable files|*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.mo3;*.it;*.xm;*.s3m;*.mtm;*.mod;*.umx|All files (*.*)|*.*";
