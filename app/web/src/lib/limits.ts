// The limits the application checks a music request against (lengths in code
// points of the trimmed text, seconds of the track). The store and the page
// refuse what the application would refuse, from these numbers only.
export const musicLimits = {
	promptChars: 500,
	lyricsChars: 2500,
	instrumentalSeconds: { min: 10, max: 240 },
	songSeconds: { min: 20, max: 240 }
} as const;
