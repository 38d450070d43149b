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
		getStarted: 'Get Started',
		voiceTitle: 'Generate Voice',
		voiceSubtitle: 'Turn text into natural speech.',
		voicePlaceholder: 'Enter your text here...',
		musicTitle: 'Generate Music',
		musicSubtitle: 'Create original music for your projects.',
		musicPlaceholder: 'Describe your music, like warm lo-fi with soft piano...',
		preview: 'Preview',
		cancel: 'Cancel',
		generate: 'Generate',
		generateMusic: 'Generate Music',
		offline: 'Running entirely offline. Your data stays on your device.',
		learnMore: 'Learn more'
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
		downloadProgress: (done: string, total: string) => `${done} of ${total}`,
		voice: 'Voice',
		music: 'Music',
		descriptions: {
			voice: 'Natural voices in six languages.',
			'supertonic-3': 'Voices for 31 languages.',
			'kitten-mini': 'Expressive English voices.',
			'kitten-micro': 'The smallest download for English voices.',
			'kitten-nano': 'Quick English voices for any computer.',
			'pocket-tts': 'English speech in your own voice.',
			music: 'Original music and songs.',
			'ace-step-turbo-hq': 'Richer detail with more memory.',
			'ace-step-sft': 'Closer to your description, but slower.',
			'ace-step-xl': 'The fullest sound for powerful graphics cards.'
		} as Record<string, string>,
		states: { available: 'Not installed', downloading: 'Downloading', paused: 'Paused', installed: 'Installed' },
		recommended: 'Recommended',
		restricted: 'Use restrictions apply. Review the licence before you publish.',
		slow: 'Generation may be slow on this computer.',
		cancel: 'Cancel',
		remove: 'Remove',
		pause: 'Pause',
		retry: 'Retry',
		resume: 'Resume',
		download: 'Download',
		confirmCancel: { title: 'Cancel download?', description: 'Your progress will be lost.', confirm: 'Cancel Download' },
		confirmRemove: { title: 'Remove model?', description: 'You can download it again anytime.', confirm: 'Remove' },
		keep: 'Keep',
		details: {
			author: 'Author',
			released: 'Released',
			licence: 'Licence',
			size: 'Size',
			languages: 'Languages',
			memory: 'Memory',
			parameters: 'Parameters',
			precision: 'Precision'
		},
		copyLink: 'Copy Link',
		favourite: 'Favourite',
		removeFavourite: 'Remove Favourite',
		search: 'Search models',
		favourites: 'Favourites',
		kinds: { all: 'All types', voice: 'Voice', music: 'Music' },
		kindLabel: 'Type',
		licenceLabel: 'Licence',
		sizeLabel: 'Size',
		allLicences: 'All licences',
		sizes: { any: 'Any size', '100mb': 'Under 100 MB', '1gb': 'Under 1 GB', '4gb': 'Under 4 GB' },
		sortBy: 'Sort by',
		sorts: { recommended: 'Recommended', newest: 'Newest', smallest: 'Smallest', name: 'Name' },
		none: 'No models found'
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
		show: 'Show',
		filters: { all: 'All', voice: 'Voice', music: 'Music', mix: 'Mix' },
		kinds: { voice: 'Voice', music: 'Music', song: 'Song', mix: 'Mix' },
		nothing: 'Nothing here yet.',
		play: 'Play',
		close: 'Close',
		cloned: 'Cloned',
		missing: 'Missing',
		relink: 'Relink',
		exported: 'Exported',
		export: 'Export',
		renameAction: 'Rename',
		delete: 'Delete',
		confirmDelete: { title: 'Delete recording?', description: "This can't be undone.", confirm: 'Delete' },
		keep: 'Keep',
		rename: 'Name',
		row: (kind: string, seconds: number, date: string) => `${kind} · ${clock(seconds)} · ${date}`,
		/** "{title} · {m:ss}" in two parts: the duration stays in view when the title is cut. */
		option: (title: string, seconds: number) => ({ label: title, detail: ` · ${clock(seconds)}` })
	},
	mix: {
		voice: 'Voice',
		music: 'Music',
		volume: 'Music volume',
		intro: 'Intro',
		outro: 'Outro',
		create: 'Create Mix',
		creating: 'Creating mix…',
		createVoice: 'Create Voice',
		createMusic: 'Create Music',
		percent: (n: number) => `${n}%`,
		seconds: (n: number) => `${n} s`
	},
	music: {
		percent: (n: number) => `${n}%`,
		bpm: (n: number) => `${n} BPM`,
		type: 'Type',
		instrumental: 'Instrumental',
		song: 'Song',
		length: 'Length',
		language: 'Language',
		auto: 'Auto',
		custom: 'Custom',
		tempo: 'Tempo',
		key: 'Key',
		creativity: 'Creativity',
		steps: 'Quality steps',
		guidance: 'Prompt strength',
		seed: 'Seed',
		random: 'Random',
		processor: 'Processor',
		automatic: 'Automatic',
		cpu: 'CPU',
		description: 'Description',
		placeholder: 'Describe your music, like warm lo-fi with soft piano...',
		songPlaceholder: 'Describe your song, like acoustic pop with a warm female voice...',
		lyrics: 'Lyrics',
		lyricsPlaceholder: 'Write your lyrics here...',
		sections: { verse: 'Verse', chorus: 'Chorus', bridge: 'Bridge' },
		generate: 'Generate',
		generating: 'Generating…',
		cancel: 'Cancel',
		languages: { en: 'English', fr: 'French', de: 'German', it: 'Italian', ko: 'Korean', pl: 'Polish', pt: 'Portuguese', es: 'Spanish', tr: 'Turkish' },
		oneDecimal: (x: number) => x.toFixed(1),
		twoDecimals: (x: number) => x.toFixed(2)
	},
	voice: {
		factor: (x: number) => `${x.toFixed(2)}×`,
		script: 'Script',
		placeholder: 'Enter your text here...',
		language: 'Language',
		voice: 'Voice',
		myVoices: 'My Voices',
		speed: 'Speed',
		pauses: 'Pauses',
		steps: 'Quality steps',
		threads: 'Processor threads',
		auto: 'Auto',
		preview: 'Preview',
		generate: 'Generate',
		creatingPreview: 'Creating preview…',
		generating: 'Generating…',
		cancel: 'Cancel'
	},
	clones: {
		row: (owner: string, date: string) => `${owner} · ${date}`,
		newVoice: 'New Voice',
		name: 'Name',
		owner: 'Voice owner',
		owners: { own: 'Me', permission: 'Someone else' },
		readAloud: 'Read this aloud in a quiet room',
		statements: {
			own: 'This is a recording of my own voice. I agree to have it turned into a voice that can read any text out loud. I will use it honestly, and never to mislead anyone.',
			permission:
				'This is a recording of my own voice. I give my permission for it to be turned into a voice that can read any text out loud. I expect it to be used honestly, and never to mislead anyone.'
		},
		agreements: {
			own: 'This is my voice, and I agree to create a copy of it.',
			permission: 'This person gave me permission to create and use a copy of their voice.'
		},
		stop: 'Stop',
		elapsed: (elapsed: string, limit: string) => `${elapsed} / ${limit}`,
		record: 'Record',
		recordAgain: 'Record Again',
		chooseFile: 'Choose File',
		cancel: 'Cancel',
		create: 'Create Voice',
		play: 'Play',
		close: 'Close',
		use: 'Use',
		rename: 'Rename',
		delete: 'Delete',
		confirmDelete: { title: 'Delete voice?', description: "This can't be undone.", confirm: 'Delete' },
		keep: 'Keep'
	},
	common: {
		advanced: 'Advanced',
		copied: 'Copied',
		cancel: 'Cancel',
		delete: 'Delete',
		unknown: '–'
	},
	assistant: {
		heading: 'Claude Code',
		line: 'Create voice and music from Claude Code.',
		copy: 'Copy Command'
	},
	location: {
		moving: (n: number) => `Moving models… ${n}%`,
		heading: 'Models folder',
		unavailable: 'Reconnect the drive or relink your models folder.',
		relink: 'Relink'
	},
	saveFolder: {
		heading: 'Recordings folder',
		unavailable: 'Reconnect the drive or choose another folder.',
		note: 'New voice, music and mixes are saved here. Earlier recordings stay where they are.'
	},
	settings: {
		storage: 'Storage',
		connections: 'Connections',
		computer: 'Your computer',
		restore: 'Restore Default',
		change: 'Change'
	},
	system: {
		threads: (n: number) => `${n} threads`,
		memory: 'Memory',
		processor: 'Processor',
		graphics: 'Graphics',
		freeSpace: 'Free space'
	},
	about: {
		version: (v: string) => `Version ${v}`,
		cards: [
			{ title: 'Private', text: 'Your scripts and recordings never leave your computer.' },
			{ title: 'Offline', text: 'Works without the internet once a model is downloaded.' },
			{ title: 'Free', text: 'No subscription, no ads and no tracking.' }
		]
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
			model: 'Remove the voice in Models, then download it again.',
			output: "Your recording couldn't be saved. Try again.",
			request: 'Choose another voice and try again.',
			engine: 'Something went wrong. Try again.',
			cancelled: ''
		},
		music: {
			notInstalled: 'Download the music model to get started.',
			model: 'Remove the music model in Models, then download it again.',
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
