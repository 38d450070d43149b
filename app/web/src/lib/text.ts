// Every text the interface shows. Pages and components take their words from
// here and hold none of their own.

const twoDigits = (n: number) => String(n).padStart(2, '0');
const grouped = (n: number) => n.toLocaleString();
const clock = (seconds: number) => {
	const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
	return `${Math.floor(s / 60)}:${twoDigits(s % 60)}`;
};

export const uiText = {
	appName: 'Larkostra',
	appNameLead: 'Lark',
	appNameAccent: 'ostra',
	tagline: 'Generate voice. Create music. All offline, on your machine.',
	navigation: 'Main',
	nav: {
		home: 'Home',
		voice: 'Voice Studio',
		voices: 'My Voices',
		music: 'Music Studio',
		mix: 'Mix',
		library: 'Library',
		models: 'Models',
		settings: 'Settings',
		about: 'About'
	},
	home: {
		welcome: 'Welcome to',
		lead: 'Your offline companion for voice and music generation.',
		getStarted: 'Get Started'
	},
	pages: {
		voice: { heading: 'Get your voices', description: 'Create natural voiceovers from your scripts.' },
		voices: { heading: 'Create your own voice', description: 'Narrate your scripts in your own voice.' },
		music: { heading: 'Get your music model', description: 'Create original tracks for every project.' },
		mix: { heading: 'Add a voice and a track', description: 'Combine your voiceovers with background music.' },
		library: { heading: 'No recordings yet', description: 'Find all your voice and music in one place.' }
	},
	models: {
		model: 'Model',
		downloadProgress: (done: string, total: string) => `${done} of ${total}`
	},
	player: {
		play: 'Play',
		pause: 'Pause',
		seek: 'Seek',
		time: (current: number, duration: number) => `${clock(current)} / ${clock(duration)}`
	},
	clip: {
		export: 'Export',
		exported: 'Exported'
	},
	editor: {
		counter: (n: number, limit: number) => `${grouped(n)} / ${grouped(limit)}`
	},
	library: {
		rename: 'Name',
		row: (kind: string, seconds: number, date: string) => `${kind} · ${clock(seconds)} · ${date}`,
		option: (title: string, seconds: number) => `${title} · ${clock(seconds)}`
	},
	mix: {
		percent: (n: number) => `${n}%`,
		seconds: (n: number) => `${n} s`
	},
	music: {
		percent: (n: number) => `${n}%`,
		bpm: (n: number) => `${n} BPM`
	},
	voice: {
		factor: (x: number) => `${x.toFixed(2)}×`
	},
	clones: {
		row: (owner: string, date: string) => `${owner} · ${date}`
	},
	common: {
		advanced: 'Advanced',
		copied: 'Copied',
		cancel: 'Cancel',
		delete: 'Delete',
		unknown: '–'
	},
	assistant: {},
	location: {
		moving: (n: number) => `Moving models… ${n}%`
	},
	saveFolder: {},
	system: {
		threads: (n: number) => `${n} threads`
	},
	about: {
		version: (v: string) => `Version ${v}`
	},
	languages: {
		'en-us': 'English (US)',
		'en-gb': 'English (UK)',
		en: 'English',
		ar: 'Arabic',
		bg: 'Bulgarian',
		cs: 'Czech',
		da: 'Danish',
		de: 'German',
		el: 'Greek',
		es: 'Spanish',
		et: 'Estonian',
		fi: 'Finnish',
		fr: 'French',
		hi: 'Hindi',
		hr: 'Croatian',
		hu: 'Hungarian',
		id: 'Indonesian',
		it: 'Italian',
		ja: 'Japanese',
		ko: 'Korean',
		lt: 'Lithuanian',
		lv: 'Latvian',
		nl: 'Dutch',
		pl: 'Polish',
		pt: 'Portuguese',
		'pt-br': 'Portuguese (Brazil)',
		ro: 'Romanian',
		ru: 'Russian',
		sk: 'Slovak',
		sl: 'Slovenian',
		sv: 'Swedish',
		tr: 'Turkish',
		uk: 'Ukrainian',
		vi: 'Vietnamese'
	},
	window: {
		minimize: 'Minimize',
		maximize: 'Maximize',
		close: 'Close'
	},
	errors: {
		voice: {
			reference: 'Choose another voice and try again.',
			notInstalled: 'Download a voice to get started.',
			noSpeech: 'Add some words to your script.',
			tooLong: 'Shorten your script and try again.',
			model: 'Remove the voice in Settings, then download it again.',
			output: "Your recording couldn't be saved. Try again.",
			request: 'Choose another voice and try again.',
			engine: 'Something went wrong. Try again.',
			cancelled: ''
		},
		music: {
			notInstalled: 'Download the music model to get started.',
			model: 'Remove the music model in Settings, then download it again.',
			output: "Your track couldn't be saved. Try again.",
			request: 'Change your settings and try again.',
			engine: 'Something went wrong. Try again.',
			cancelled: ''
		},
		mix: {
			missing: 'Relink your recordings in the Library to continue.',
			audio: 'Choose another recording and try again.',
			diskFull: 'Free up space and try again.',
			output: "Your mix couldn't be saved. Try again.",
			request: 'Change your settings and try again.'
		},
		library: {
			missing: 'Relink this recording to continue.',
			mismatch: 'Choose the original file for this recording.',
			diskFull: 'Free up space and try again.',
			storage: 'Something went wrong. Try again.'
		},
		models: {
			network: 'Check your connection and try again.',
			corrupt: 'The download was damaged. Try again.',
			diskFull: 'Free up space and try again.',
			storage: 'Something went wrong. Try again.',
			locationMissing: 'Relink your models folder to continue.',
			unknownPack: 'This model is unavailable.',
			paused: ''
		},
		clones: {
			tooShort: 'Use a recording with at least 5 seconds of speech.',
			tooQuiet: 'Move closer to the microphone and try again.',
			audio: 'Choose another recording and try again.',
			microphone: 'Allow microphone access and try again.',
			consent: 'Confirm permission to continue.',
			name: 'Enter a name for this voice.',
			missing: 'Delete this voice and create it again.',
			storage: 'Something went wrong. Try again.'
		}
	}
} as const;

export type UiText = typeof uiText;
