// Every text the wizard shows. Placeholders are written {name}, see fill().

export const texts = {
  frame: {
    stepIndicator: 'Schritt {n} von 3',
    brand: 'KALDO',
  },
  activation: {
    title: 'Gerät zu KALDO Office hinzufügen',
    instruction: 'Gib bitte in das Feld unten den Aktivierungscode aus deinem Kundenportal ein.',
    codeLabel: 'Aktivierungscode',
    proceed: 'Fortfahren',
    cancel: 'Abbrechen',
    codeRequired: 'Der Aktivierungscode ist erforderlich.',
    failed: 'Ungültiger Aktivierungscode oder Serverfehler.',
    generalError: 'Es ist ein Fehler aufgetreten: ',
    statusChecking: 'Aktivierungscode wird geprüft\u2026',
    switchedTo: 'Umgebung gewechselt: {env}',
  },
  confirm: {
    title: 'Gerät zu KALDO Office hinzufügen',
    description: 'Das erkannte Gerät wird zu deinem KALDO Office Account hinzugefügt.',
    hint: 'Klick auf \u201EFortfahren", um die Installation zu starten.',
    confirm: 'Fortfahren',
    back: 'Zurück',
    invalidInstaller: 'Ungültige Installer-Information.',
    activationFailed: 'Aktivierung fehlgeschlagen.',
    downloadFailed: 'Download fehlgeschlagen.',
    installFailed: 'Installation fehlgeschlagen oder bereits vorhanden.',
    installRetryPrompt: 'Möchtest du es erneut versuchen?',
    statusActivating: 'Gerät wird aktiviert\u2026',
    statusDownloading: 'Installationsdatei wird heruntergeladen\u2026',
    statusInstalling: 'Software wird installiert\u2026',
  },
  success: {
    title: 'Gerät erfolgreich hinzugefügt',
    message: 'Das Gerät wurde erfolgreich zu deinem Account hinzugefügt.',
    portalDelay: 'Es kann einige Minuten dauern, bis es in deinem Kundenportal auftaucht.',
    close: 'Fenster schließen',
  },
} as const;

/** Replaces each {name} in template with values[name]. */
export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in values ? String(values[name]) : whole,
  );
}
