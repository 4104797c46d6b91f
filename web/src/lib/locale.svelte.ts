// The interface's language as reactive state: every text read through t()
// during rendering follows a change at once. `trayError` is the desktop's
// answer when its tray menu could not take the language.
export const locale = $state<{ code: string; trayError: string | null }>({ code: 'en', trayError: null });
