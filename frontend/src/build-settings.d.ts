declare const __VELOMAR_BUILD__: {
  webAppOrigin: string;
  version: string;
  environment: string;
  errorReportingAddress: string;
  tokenPrefix: string;
};
