// Settings of the build that the page needs.

declare const __PELMAR_SERVICE_BASE__: string | undefined;

/** The service base URL the program was built for (the bundler fills it in). */
export const SERVICE_BASE: string = typeof __PELMAR_SERVICE_BASE__ === 'string' ? __PELMAR_SERVICE_BASE__ : 'http://127.0.0.1:8787';
