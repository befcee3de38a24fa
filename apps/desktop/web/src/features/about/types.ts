// What the update check answers.

export interface UpdateCheck {
  current: string;
  latest: string;
  newer_available: boolean;
  download_page: string;
}
